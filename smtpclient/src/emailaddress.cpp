/*
 * Checks a mailbox and writes it as header text. headerText checks nothing itself, so isValid has
 * to come first.
 */
#include "emailaddress.h"

#include "mimeheader.h"

EmailAddress::EmailAddress(const QString& address, const QString& name)
    : mAddress(address)
    , mName(name)
{
}

bool EmailAddress::isValid() const
{
    if (mAddress.isEmpty() || !mime::isSafeHeaderValue(mName))
        return false;
    for (const QChar c : mAddress) {
        // Tab, CR and LF fall under the first test. Characters above 0x7f pass and are written as
        // UTF-8.
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f || c == QLatin1Char('<') || c == QLatin1Char('>'))
            return false;
    }
    return true;
}

QByteArray EmailAddress::headerText() const
{
    const QByteArray address = mAddress.toUtf8();
    if (mName.isEmpty())
        return address;
    return mime::encodeHeaderWords(mName) + " <" + address + '>';
}
