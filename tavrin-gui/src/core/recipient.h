#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

// One e-mail recipient of a location's transfer notices.
struct Recipient
{
    enum Kind
    {
        To = 0,
        Cc = 1,
        Bcc = 2
    };

    QString email;
    int emailType = To;

    // An entry without an address (a blank one counts as none) goes to nobody: a mail
    // server refuses the whole message for it.
    bool hasAddress() const { return !email.trimmed().isEmpty(); }

    bool operator==(const Recipient& other) const { return email == other.email && emailType == other.emailType; }
    bool operator!=(const Recipient& other) const { return !(*this == other); }
};

using RecipientList = QList<Recipient>;

Q_DECLARE_METATYPE(Recipient)
Q_DECLARE_METATYPE(RecipientList)

// The entries of `recipients` that have an address, in their order.
RecipientList withAddresses(const RecipientList& recipients);

// Writes the entries with an address as the settings array "recipients"
// ("recipients/size", "recipients/N/email", "recipients/N/emailType", N from 1).
// A list without such entries writes nothing.
void saveRecipients(const RecipientList& recipients, QVariantMap& map);
