// The e-mail settings record and the Local server options in the settings store: the
// defaults of absent keys, the cut of odd values, and which keys a save leaves.

#include "core/localserversettings.h"
#include "core/mailsettings.h"
#include "core/settingshelpers.h"
#include "settings/settingsdialog.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Gives each test its own INI file in a new temporary folder, so no test sees the keys of another
// or the user's real settings.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here also keeps the test body from running, so store() never
        // dereferences a null pointer.
        ASSERT_TRUE(mDir.isValid());
        mStore = std::make_unique<QSettings>(mDir.filePath(QStringLiteral("store.ini")), QSettings::IniFormat);
    }

    QSettings& store() { return *mStore; }

    // The folder is declared before the store: members are destroyed in reverse, so the store
    // writes its file while the folder still exists.
    QTemporaryDir mDir;
    std::unique_ptr<QSettings> mStore;
};

// A record with every field away from its default, so that a field lost in a save or a load shows
// up.
MailSettings fullMail()
{
    MailSettings mail;
    mail.email = QStringLiteral("me@example.org");
    mail.replyTo = QStringLiteral("reply@example.org");
    mail.smtpServer = QStringLiteral("smtp.example.org");
    mail.smtpPort = 587;
    mail.smtpConnection = MailSettings::TlsConnection;
    mail.smtpAuthentication = MailSettings::PasswordAuthentication;
    mail.credentials = LoginCredentials(LoginCredentials::UserPassword, "mailer", std::string(),
                                        PrivateString::fromStdString("s3cret"));
    return mail;
}

} // namespace

using MailSettingsStore = StoreTest;
using LocalServerSettingsStore = StoreTest;

TEST_F(MailSettingsStore, AbsentKeysGiveAnUnconfiguredRecord)
{
    // Starts from a full record: the load has to reset what an absent key leaves out, not just
    // keep the old value.
    MailSettings mail = fullMail();
    mail.load(store());
    EXPECT_TRUE(mail.email.isEmpty());
    EXPECT_TRUE(mail.replyTo.isEmpty());
    EXPECT_TRUE(mail.smtpServer.isEmpty());
    EXPECT_EQ(mail.smtpPort, 0);
    EXPECT_EQ(mail.smtpConnection, 0);
    EXPECT_EQ(mail.smtpAuthentication, 0);
    EXPECT_TRUE(mail.credentials.user().empty());
    EXPECT_TRUE(mail.credentials.privatePassword().empty());
    EXPECT_FALSE(mail.isConfigured());
}

TEST_F(MailSettingsStore, SavedRecordLoadsBackWithItsProtectedPassword)
{
    fullMail().save(store(), WithPasswords);
    // Only protected bytes are stored.
    EXPECT_FALSE(store().value(QStringLiteral("mail/smtpPassword")).toByteArray().contains("s3cret"));
    // A new record, so that each value compared below can only come from the store.
    MailSettings mail;
    mail.load(store());
    EXPECT_EQ(mail.email, QStringLiteral("me@example.org"));
    EXPECT_EQ(mail.replyTo, QStringLiteral("reply@example.org"));
    EXPECT_EQ(mail.smtpServer, QStringLiteral("smtp.example.org"));
    EXPECT_EQ(mail.smtpPort, 587);
    EXPECT_EQ(mail.smtpConnection, MailSettings::TlsConnection);
    EXPECT_EQ(mail.smtpAuthentication, MailSettings::PasswordAuthentication);
    EXPECT_EQ(mail.credentials.user(), "mailer");
    std::string password = mail.credentials.password();
    EXPECT_EQ(password, "s3cret");
    EXPECT_TRUE(mail.isConfigured());
}

TEST_F(MailSettingsStore, OddStoredValuesAreCut)
{
    // Both modes end as 1 for a value that is neither 0 nor 1, even for -3, so a negative value is
    // not raised to 0. The port keeps its low 16 bits: 65561 - 65536 = 25.
    store().setValue(QStringLiteral("mail/smtpConnection"), 5);
    store().setValue(QStringLiteral("mail/smtpAuthentication"), -3);
    store().setValue(QStringLiteral("mail/smtpPort"), 65536 + 25);
    MailSettings mail;
    mail.load(store());
    EXPECT_EQ(mail.smtpConnection, 1);
    EXPECT_EQ(mail.smtpAuthentication, 1);
    EXPECT_EQ(mail.smtpPort, 25);
}

TEST_F(MailSettingsStore, SaveRemovesEmptyValuesAndIncompleteLogins)
{
    // The keys have to be there first, or their absence after the second save would prove nothing.
    fullMail().save(store(), WithPasswords);
    MailSettings empty;
    // A password without a user name is no complete login, so neither of the two is kept.
    empty.credentials = LoginCredentials(LoginCredentials::UserPassword, std::string(), std::string(),
                                         PrivateString::fromStdString("held"));
    empty.save(store(), WithPasswords);
    for (const char* key : {"user/email", "user/replyto", "mail/smtpServer", "mail/smtpPort", "mail/smtpUser",
                            "mail/smtpPassword"})
        EXPECT_FALSE(store().contains(QLatin1String(key))) << key;
    // An absent key reads as 0 too, so these hold whether the save writes a 0 or removes the key.
    EXPECT_EQ(store().value(QStringLiteral("mail/smtpConnection")).toInt(), 0);
    EXPECT_EQ(store().value(QStringLiteral("mail/smtpAuthentication")).toInt(), 0);
}

TEST_F(MailSettingsStore, WithoutPasswordsWritesTheUserAndLeavesAStoredPasswordAlone)
{
    // The store is empty at this point, so a password key could only come from this save.
    fullMail().save(store(), WithoutPasswords);
    EXPECT_EQ(store().value(QStringLiteral("mail/smtpUser")).toString(), QStringLiteral("mailer"));
    EXPECT_FALSE(store().contains(QStringLiteral("mail/smtpPassword")));

    fullMail().save(store(), WithPasswords);
    const QByteArray stored = store().value(QStringLiteral("mail/smtpPassword")).toByteArray();
    MailSettings other = fullMail();
    // The password differs from the stored one, so a save that wrote it in spite of the flag would
    // change the bytes.
    other.credentials = LoginCredentials(LoginCredentials::UserPassword, "mailer", std::string(),
                                         PrivateString::fromStdString("another"));
    other.save(store(), WithoutPasswords);
    EXPECT_EQ(store().value(QStringLiteral("mail/smtpPassword")).toByteArray(), stored);
}

// A password protected with another key (another computer, a lost key file) cannot be
// read here, but it is the user's: a load and a save write its bytes back as they were.
TEST_F(MailSettingsStore, PasswordThatCannotBeDecryptedHereIsWrittenBackAsItWas)
{
    // Stands in for bytes that the key of this computer cannot open. They replace the password of
    // a complete record, so the user name beside them is valid.
    const QByteArray foreign(48, 'x');
    fullMail().save(store(), WithPasswords);
    store().setValue(QStringLiteral("mail/smtpPassword"), foreign);

    MailSettings mail;
    mail.load(store());
    // The password reads as empty, as if there were none, yet the save must not treat it so and
    // remove the key: the record has to carry the unread bytes along.
    EXPECT_TRUE(mail.credentials.password().empty());
    mail.save(store(), WithPasswords);
    EXPECT_EQ(store().value(QStringLiteral("mail/smtpPassword")).toByteArray(), foreign);
    EXPECT_EQ(store().value(QStringLiteral("mail/smtpUser")).toString(), QStringLiteral("mailer"));
}

TEST_F(LocalServerSettingsStore, DefaultsCutsAndAllFiveKeysSaved)
{
    LocalServerSettings server;
    // Set away from its default so that the load from an empty store has to put it back.
    server.tracePackets = true;
    server.load(store());
    EXPECT_EQ(server, LocalServerSettings());

    // A traversal type other than 0 or 1 becomes 0, unlike the mail modes, which become 1. The
    // port keeps its low 16 bits: 67536 gives 2000 and 70000 gives 4464. The two keys are cut
    // independently of each other.
    const struct {
        int nat;
        int port;
        int expectedNat;
        uint16_t expectedPort;
    } cases[] = {{1, 1024, 1, 1024}, {2, 65536 + 2000, 0, 2000}, {-1, 70000, 0, 70000 - 65536}, {0, 0, 0, 0}};
    for (const auto& c : cases) {
        store().setValue(QStringLiteral("server/natTraversalType"), c.nat);
        store().setValue(QStringLiteral("server/receivePort"), c.port);
        server.load(store());
        EXPECT_EQ(server.natTraversalType, c.expectedNat) << c.nat;
        EXPECT_EQ(server.receivePort, c.expectedPort) << c.port;
    }

    // Without this the keys written by the loop would count below. The save then has to write all
    // five, those still at their default included.
    store().clear();
    LocalServerSettings saved;
    saved.receivePort = 4000;
    saved.natTraversalType = 1;
    saved.saveSessionLogs = true;
    saved.save(store());
    EXPECT_EQ(store().allKeys().size(), 5);
    LocalServerSettings loaded;
    loaded.load(store());
    EXPECT_EQ(loaded, saved);
}

TEST_F(StoreTest, FontSizeOutsideTheListCountsAsSmall)
{
    // With no key stored the answer is 0, the same as for the values 3 and -1 below; 2 is still in
    // the list and comes back as it is.
    EXPECT_EQ(readFontSize(store()), 0);
    for (const auto& [stored, read] : {std::pair{0, 0}, std::pair{2, 2}, std::pair{3, 0}, std::pair{-1, 0}}) {
        store().setValue(QStringLiteral("theme/fontSize"), stored);
        EXPECT_EQ(readFontSize(store()), read) << stored;
    }
}
