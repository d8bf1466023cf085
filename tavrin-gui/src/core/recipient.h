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

    bool operator==(const Recipient& other) const { return email == other.email && emailType == other.emailType; }
    bool operator!=(const Recipient& other) const { return !(*this == other); }
};

using RecipientList = QList<Recipient>;

Q_DECLARE_METATYPE(Recipient)
Q_DECLARE_METATYPE(RecipientList)

// Writes the list as the settings array "recipients" ("recipients/size",
// "recipients/N/email", "recipients/N/emailType", N from 1). An empty list writes
// nothing.
void saveRecipients(const RecipientList& recipients, QVariantMap& map);
