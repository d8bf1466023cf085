// The ten validators: Qt's answer, the text after validation and the signal emitted.
#include "validators/durationvalidator.h"
#include "validators/emailvalidator.h"
#include "validators/filenamevalidator.h"
#include "validators/intvalidator.h"
#include "validators/locationnamevalidator.h"
#include "validators/namevalidator.h"
#include "validators/portvalidator.h"
#include "validators/ratevalidator.h"
#include "validators/sharedlinkvalidator.h"
#include "validators/stringlengthvalidator.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace {

using State = QValidator::State;
// A line edit refuses a change that gives Invalid but keeps one that gives Intermediate, so the
// choice between the two in a table decides whether the user can type on from that text.
constexpr State Invalid = QValidator::Invalid;
constexpr State Intermediate = QValidator::Intermediate;
constexpr State Acceptable = QValidator::Acceptable;

// Kept apart from the state because the two do not follow from each other: an empty required field
// is Acceptable yet Rejected, and some Invalid inputs give no signal.
enum class Signal { None, Accepted, Rejected };

struct Case
{
    QString input;
    // The cursor before the call; validate may move it.
    int pos;
    State state;
    Signal signal;
    QString reason;      // for Rejected
    QString output;      // the input after validate
    int outputPos = -1;  // -1: not checked
};

// Lets PrintToString show a case as readable text. It has to stay in the namespace of Case, where
// argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << '"' << c.input.toStdString() << "\" pos " << c.pos;
}

// A case whose text must come back unchanged. The cursor starts at the end, and where it ends up
// is not checked, since outputPos keeps its -1.
Case keep(const QString& input, State state, Signal signal = Signal::None, const QString& reason = {})
{
    return Case{input, input.size(), state, signal, reason, input};
}

// Runs every case against a fresh validator from `make` and checks all outputs.
template <typename Make>
void check(Make make, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        // All cases share the lines below, so the trace is what tells which one failed.
        SCOPED_TRACE(testing::PrintToString(c));
        std::unique_ptr<Validator> validator = make();
        int accepted = 0;
        QStringList rejected;
        // Connected before validate runs, as the signals are emitted during that call.
        QObject::connect(validator.get(), &Validator::accepted, [&] { ++accepted; });
        QObject::connect(validator.get(), &Validator::rejected, [&](const QString& r) { rejected << r; });

        // Copies, because validate takes both by reference and may rewrite them.
        QString text = c.input;
        int pos = c.pos;
        EXPECT_EQ(validator->validate(text, pos), c.state);
        // Compared as std::string so that a mismatch prints as text.
        EXPECT_EQ(text.toStdString(), c.output.toStdString());
        if (c.outputPos >= 0) {
            EXPECT_EQ(pos, c.outputPos);
        }
        switch (c.signal) {
        case Signal::None:
            EXPECT_EQ(accepted, 0);
            EXPECT_TRUE(rejected.isEmpty());
            break;
        case Signal::Accepted:
            EXPECT_EQ(accepted, 1);
            EXPECT_TRUE(rejected.isEmpty());
            break;
        case Signal::Rejected:
            EXPECT_EQ(accepted, 0);
            // ASSERT, not EXPECT: first() on an empty list is undefined. A failure here leaves the
            // function, so the remaining cases of the table do not run.
            ASSERT_EQ(rejected.size(), 1);
            EXPECT_EQ(rejected.first().toStdString(), c.reason.toStdString());
            break;
        }
    }
}

// The no-break space, built from its code so that it cannot be mistaken for an ordinary blank in
// the source.
const QString nbsp(QChar(0x00A0));

// A blank in front is Invalid, since typing on at the end cannot mend it; a blank at the end is
// only Intermediate, since "abc d" may follow. The limit is inclusive: 253 characters pass, 254 do
// not. Empty text passes as long as no required message is set.
TEST(Validators, Name)
{
    check([] { return std::make_unique<NameValidator>(); },
          {
              keep("abc", Acceptable, Signal::Accepted),
              keep(" abc", Invalid, Signal::Rejected, "Name may not begin with whitespace"),
              keep("abc ", Intermediate, Signal::Rejected, "Name may not end with whitespace"),
              keep(QString(253, 'a'), Acceptable, Signal::Accepted),
              keep(QString(254, 'a'), Intermediate, Signal::Rejected,
                   "Name may not be longer than 253 characters"),
              keep("", Acceptable, Signal::Accepted),
          });
}

TEST(Validators, RequiredRuleRejectsEmptyButStaysAcceptable)
{
    const QString message = "Enter a server host name or IP address.";
    // Takes the concrete type, sets the message and only then converts to the base pointer that
    // check works with.
    const auto required = [&](auto validator) {
        validator->setRequiredMessage(message);
        return std::unique_ptr<Validator>(std::move(validator));
    };
    // One table serves the four validators that leave empty text as it is; the e-mail field needs
    // a case of its own because its text changes.
    const std::vector<Case> empty = {keep("", Acceptable, Signal::Rejected, message)};
    check([&] { return required(std::make_unique<NameValidator>()); }, empty);
    check([&] { return required(std::make_unique<LocationNameValidator>()); }, empty);
    check([&] { return required(std::make_unique<StringLengthValidator>(10)); }, empty);
    check([&] { return required(std::make_unique<PortValidator>()); }, empty);
    // The e-mail field trims first: blanks alone are empty too.
    check([&] { return required(std::make_unique<EmailValidator>()); },
          {Case{"   ", 3, Acceptable, Signal::Rejected, message, "", 0}});
}

TEST(Validators, LocationName)
{
    const auto make = [] {
        auto validator = std::make_unique<LocationNameValidator>();
        // One name holds a no-break space and one an ordinary blank, so the comparison has to
        // treat both alike on the stored side too.
        validator->mNames = {"Office", "Home", "My" + nbsp + "Lab", "Old Box"};
        // The location's own name is in the list as well, yet "Home" must pass, or an unchanged
        // name could not be kept.
        validator->mOriginalName = "Home";
        return validator;
    };
    // In "my   box" three blanks become one, so a cursor at 8 moves to 6, while one at 2 stands
    // before the run and stays. A name refused as taken keeps its blanks as typed: "Old   Box"
    // comes back with all three.
    check(make,
          {
              keep("Office", Intermediate, Signal::Rejected, "Another Location is using this name"),
              keep("Home", Acceptable, Signal::Accepted),
              keep("Garage", Acceptable, Signal::Accepted),
              Case{"my   box", 8, Acceptable, Signal::Accepted, {}, "my" + nbsp + "box", 6},
              Case{"my   box", 2, Acceptable, Signal::Accepted, {}, "my" + nbsp + "box", 2},
              // Blanks behind the cursor go; blanks in front of it are still being typed.
              Case{"abc  ", 3, Acceptable, Signal::Accepted, {}, "abc", 3},
              Case{"abc  ", 5, Intermediate, Signal::Rejected, "Location name may not end with whitespace",
                   "abc  ", 5},
              Case{"abc  ", 4, Intermediate, Signal::Rejected, "Location name may not end with whitespace",
                   "abc ", 4},
              keep(" abc", Invalid, Signal::Rejected, "Location name may not start with whitespace"),
              keep(QString(132, 'n'), Acceptable, Signal::Accepted),
              keep(QString(133, 'n'), Intermediate, Signal::Rejected,
                   "Location name may not be longer than 132 characters"),
              // Names differing only in blanks are the same name.
              keep("My Lab", Intermediate, Signal::Rejected, "Another Location is using this name"),
              keep("Old   Box", Intermediate, Signal::Rejected, "Another Location is using this name"),
          });
}

// fixup has no cursor to respect, so each run of blanks is joined at once. The blank, tab and
// blank after "a" count as one run and give a single no-break space.
TEST(Validators, LocationNameFixupJoinsWordsWithNoBreakSpaces)
{
    const LocationNameValidator validator;
    QString text = "a \t b  c";
    validator.fixup(text);
    EXPECT_EQ(text, "a" + nbsp + "b" + nbsp + "c");
}

// The limit itself is excluded: with 140, a text of 139 characters passes and one of 140 does not.
TEST(Validators, StringLength)
{
    check([] { return std::make_unique<StringLengthValidator>(140); },
          {
              keep(QString(139, 'd'), Acceptable, Signal::Accepted),
              keep(QString(140, 'd'), Intermediate, Signal::Rejected,
                   "The value must consist of fewer than 140 characters."),
          });
}

TEST(Validators, Port)
{
    // Both settings show in the reason: the minimum as the lower bound, the allowed zero as the
    // words "or zero".
    const auto receivePort = [] {
        auto validator = std::make_unique<PortValidator>();
        validator->setMinimumPort(1024);
        validator->setAllowZero(true);
        return validator;
    };
    const QString range = "Port must be within the range 1024-65535 (inclusive) or zero";
    // 80 is Intermediate because more digits can bring it into range, as in 8080; 65536 is Invalid
    // because more digits only make it larger. The long row of nines exceeds a 64-bit integer and
    // must still be reported as out of range. The minus sign fails as a non-digit, before any
    // range matters.
    check(receivePort,
          {
              keep("0", Acceptable, Signal::Accepted),
              keep("80", Intermediate, Signal::Rejected, range),
              keep("1024", Acceptable, Signal::Accepted),
              keep("65535", Acceptable, Signal::Accepted),
              keep("65536", Invalid, Signal::Rejected, range),
              keep("99999999999999999999999", Invalid, Signal::Rejected, range),
              keep("8a", Invalid, Signal::Rejected, "Use only digits '0'-'9'"),
              keep("-1", Invalid, Signal::Rejected, "Use only digits '0'-'9'"),
          });
    // Without settings the range starts at 1 and zero is refused, though only as Intermediate.
    check([] { return std::make_unique<PortValidator>(); },
          {
              keep("0", Intermediate, Signal::Rejected, "Port must be within the range 1-65535 (inclusive) "),
              keep("8886", Acceptable, Signal::Accepted),
          });
}

// The first case drops two blanks in front and one behind and lowers the case, so 19 characters
// become 16 and the cursor follows to the end. An address that is merely unfinished gets a reason;
// a second @ or an inner blank is Invalid and gives no signal.
TEST(Validators, Email)
{
    check([] { return std::make_unique<EmailValidator>(); },
          {
              Case{"  User@Example.COM ", 19, Acceptable, Signal::Accepted, {}, "user@example.com", 16},
              keep("user@", Intermediate, Signal::Rejected, "Email must be in the form <local-part>@<domain>"),
              keep("user@example.c", Intermediate, Signal::Rejected,
                   "Email must be in the form <local-part>@<domain>"),
              keep("a@@b", Invalid),
              keep("a b@c.de", Invalid),
          });
}

// 5 may still grow to 50, so it is Intermediate with a reason; 50000 is past the maximum and more
// digits cannot help, so it is Invalid, without a signal.
TEST(Validators, Int)
{
    check([] { return std::make_unique<IntValidator>(10, 1000); },
          {
              keep("", Acceptable, Signal::Accepted),
              keep("500", Acceptable, Signal::Accepted),
              keep("5", Intermediate, Signal::Rejected, "The value must be between 10 and 1000"),
              keep("50000", Invalid),
              keep("abc", Invalid),
          });
}

// The unit may be left out, may be a capital and may follow a blank, but a digit must come before
// the point: "3." passes and ".5d" does not. 7101 weeks are 4294684800 seconds, just below 2^32
// (4294967296); 7102 weeks are 4295289600, just above. 0.001m is 0.06 seconds, under the minimum
// of one. Blanks alone count as empty.
TEST(Validators, Duration)
{
    check([] { return std::make_unique<DurationValidator>(); },
          {
              keep("", Acceptable, Signal::Accepted),
              keep("7", Acceptable, Signal::Accepted),
              keep("7d", Acceptable, Signal::Accepted),
              keep("1.5 H", Acceptable, Signal::Accepted),
              keep(" 12w ", Acceptable, Signal::Accepted),
              keep("3.", Acceptable, Signal::Accepted),
              keep("7x", Intermediate, Signal::Rejected,
                   "Enter a number followed by m (minutes), h (hours), d (days), or w (weeks)."),
              keep("d", Intermediate, Signal::Rejected,
                   "Enter a number followed by m (minutes), h (hours), d (days), or w (weeks)."),
              keep(".5d", Intermediate, Signal::Rejected,
                   "Enter a number followed by m (minutes), h (hours), d (days), or w (weeks)."),
              // A link's time limit is a 32-bit count of seconds, and 0 would mean
              // "never expires": neither may come from a typo.
              keep("7101w", Acceptable, Signal::Accepted),
              keep("7102w", Intermediate, Signal::Rejected, "The duration may be at most 7101 weeks."),
              keep("0", Intermediate, Signal::Rejected, "The duration must be at least one second."),
              keep("0.001m", Intermediate, Signal::Rejected, "The duration must be at least one second."),
              keep("   ", Acceptable, Signal::Accepted),
          });
}

// The lowest rate lies above 32 K and at most at 33 K. A bare "1" passes because it is read with
// the default unit M. The Intermediate inputs here come without a signal; the reason is given for
// "abc", which is Invalid.
TEST(Validators, Rate)
{
    const QString reason = "Auto, or a rate in bit/s followed by B, K, M (default), or G.";
    check([] { return std::make_unique<RateValidator>(); },
          {
              keep("", Intermediate),
              keep("o", Intermediate),
              keep("auto", Acceptable, Signal::Accepted),
              keep("32 K", Intermediate),
              keep("33 K", Acceptable, Signal::Accepted),
              keep("1", Acceptable, Signal::Accepted),
              keep("abc", Invalid, Signal::Rejected, reason),
          });
}

// A good file name is not signalled as accepted, unlike in the other validators: each Acceptable
// case expects no signal. Asterisks and quotes are replaced, slashes, backslashes and tabs are
// refused, and a line break cuts off the rest, so "ab\ncd" with the cursor at 5 becomes "ab" with
// the cursor at 2.
TEST(Validators, FileName)
{
    check([] { return std::make_unique<FileNameValidator>(); },
          {
              keep("", Intermediate),
              keep(".", Intermediate, Signal::Rejected, "Invalid name"),
              keep("..", Intermediate, Signal::Rejected, "Invalid name"),
              keep("report.txt", Acceptable),
              Case{"a*b", 3, Acceptable, Signal::None, {}, "a_b"},
              Case{"say \"hi\"", 8, Acceptable, Signal::None, {}, "say _hi_"},
              keep("a/b", Invalid, Signal::Rejected, "Invalid character"),
              keep("a\\b", Invalid, Signal::Rejected, "Invalid character"),
              keep("a\tb", Invalid, Signal::Rejected, "Invalid character"),
              Case{"ab\ncd", 5, Acceptable, Signal::None, {}, "ab", 2},
          });
}

// Where validate refuses a path, fixup makes a name of it. It keeps what follows the last slash or
// backslash, so "dir/x**y" gives "x**y", and turns a run of replaced characters into one
// underscore, giving "x_y". The run may mix quotes and asterisks. Control characters are dropped,
// and ".." leaves an empty name.
TEST(Validators, FileNameFixup)
{
    const std::pair<QString, QString> cases[] = {
        {"dir/x**y", "x_y"},
        {"C:\\dir\\name", "name"},
        {"dir/..", ""},
        {"a\"*b\nrest", "a_b"},
        {QString("x") + QChar(1) + "y", "xy"},
        {"plain", "plain"},
    };
    const FileNameValidator validator;
    for (const auto& [input, output] : cases) {
        QString text = input;
        validator.fixup(text);
        // The input is added to the message because there is no trace here to name the failing
        // pair.
        EXPECT_EQ(text.toStdString(), output.toStdString()) << input.toStdString();
    }
}

// The token is three groups of 6, 4 and 6 letters in either case; five letters in the first group
// are too few, and a further parameter after the token is refused. A port is optional. A tavrin
// link of another kind gets a reason of its own. No case is Invalid, so a wrong link stays in the
// field to be corrected.
TEST(Validators, SharedLink)
{
    const QString notValid = "The shared link format is not valid.";
    check([] { return std::make_unique<SharedLinkValidator>(); },
          {
              keep("", Intermediate),
              keep("tavrin://files.example.com/download?token=abcdef.ghij.klmnop", Acceptable, Signal::Accepted),
              keep("tavrin://h:9000/download?token=ABCDEFG.HIJK.LMNOPQ", Acceptable, Signal::Accepted),
              keep("tavrin://user@h/connect", Intermediate, Signal::Rejected, "This is not a download link."),
              keep("https://h/download?token=abcdef.ghij.klmnop", Intermediate, Signal::Rejected, notValid),
              keep("tavrin://h/download?token=abcde.ghij.klmnop", Intermediate, Signal::Rejected, notValid),
              keep("tavrin://h/download?token=abcdef.ghij.klmnop&x=1", Intermediate, Signal::Rejected,
                   notValid),
              keep("not a link", Intermediate, Signal::Rejected, notValid),
          });
}

} // namespace
