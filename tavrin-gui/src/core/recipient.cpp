/*
 * Filters a location's mail recipients down to those with an address and writes them into a
 * settings map.
 */
#include "recipient.h"

#include <algorithm>
#include <iterator>

namespace {

// The registration runs as a side effect of initialising this constant, before the file's
// functions are used in the normal course of the program.
const int sRecipientId = qRegisterMetaType<Recipient>("Recipient");
const int sRecipientListId = qRegisterMetaType<RecipientList>("RecipientList");

} // namespace

RecipientList withAddresses(const RecipientList& recipients)
{
    const auto hasAddress = [](const Recipient& r) { return r.hasAddress(); };
    // The usual case shares the list rather than copying it.
    if (std::all_of(recipients.cbegin(), recipients.cend(), hasAddress))
        return recipients;
    RecipientList list;
    std::copy_if(recipients.cbegin(), recipients.cend(), std::back_inserter(list), hasAddress);
    return list;
}

void saveRecipients(const RecipientList& all, QVariantMap& map)
{
    (void)sRecipientId;
    (void)sRecipientListId;
    const RecipientList recipients = withAddresses(all);
    if (recipients.isEmpty())
        return;
    // The filtered list is counted and numbered, so skipped entries leave no gap: an address, a
    // blank and a second address are stored as size 2 with entries 1 and 2.
    map.insert(QStringLiteral("recipients/size"), recipients.size());
    for (int n = 1; n <= recipients.size(); ++n) {
        const Recipient& r = recipients.at(n - 1);
        // The address is stored as entered; trimming serves the check for blanks and does not
        // change the text.
        map.insert(QStringLiteral("recipients/%1/email").arg(n), r.email);
        map.insert(QStringLiteral("recipients/%1/emailType").arg(n), r.emailType);
    }
}
