#include "recipient.h"

namespace {

const int sRecipientId = qRegisterMetaType<Recipient>("Recipient");
const int sRecipientListId = qRegisterMetaType<RecipientList>("RecipientList");

} // namespace

void saveRecipients(const RecipientList& recipients, QVariantMap& map)
{
    (void)sRecipientId;
    (void)sRecipientListId;
    if (recipients.isEmpty())
        return;
    map.insert(QStringLiteral("recipients/size"), recipients.size());
    for (int n = 1; n <= recipients.size(); ++n) {
        const Recipient& r = recipients.at(n - 1);
        map.insert(QStringLiteral("recipients/%1/email").arg(n), r.email);
        map.insert(QStringLiteral("recipients/%1/emailType").arg(n), r.emailType);
    }
}
