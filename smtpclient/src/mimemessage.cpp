/*
 * Collects a message's addresses and owns its body, for the SMTP client to read.
 */
#include "mimemessage.h"

MimeMessage::MimeMessage(bool createAutoMimeContent)
{
    if (createAutoMimeContent)
        mContent = std::make_unique<MimeMultiPart>(MimeMultiPart::Mixed);
}

MimeMessage::~MimeMessage() = default;

void MimeMessage::addRecipient(const EmailAddress& recipient, RecipientType type)
{
    // The type is an array index, so a value outside the enum is dropped.
    if (type >= To && type <= Bcc)
        mRecipients[type].append(recipient);
}

void MimeMessage::addPart(std::unique_ptr<MimePart> part)
{
    // Also covers a body that setContent set to null.
    if (!mContent)
        mContent = std::make_unique<MimeMultiPart>(MimeMultiPart::Mixed);
    mContent->addPart(std::move(part));
}

void MimeMessage::setContent(std::unique_ptr<MimeMultiPart> content)
{
    mContent = std::move(content);
}

const QVector<EmailAddress>& MimeMessage::recipients(RecipientType type) const
{
    // Not range-checked, unlike addRecipient.
    return mRecipients[type];
}
