#pragma once

#include <QString>

// One mailbox: an address and an optional display name.
class EmailAddress final
{
public:
    EmailAddress() = default;
    explicit EmailAddress(const QString& address, const QString& name = QString());

    const QString& address() const { return mAddress; }
    const QString& name() const { return mName; }

    // Usable in a header and in the envelope: not empty, and free of blanks, line
    // breaks, other control characters and the angle brackets that delimit it; the
    // name holds no line break.
    bool isValid() const;

    // The header form: "address", or the name (encoded where it needs to be) and
    // "<address>".
    QByteArray headerText() const;

private:
    QString mAddress;
    QString mName;
};
