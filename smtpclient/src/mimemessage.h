#pragma once

#include "emailaddress.h"
#include "mimemultipart.h"

#include <QString>
#include <QVector>

#include <memory>

// A message: sender, recipients by kind, an optional Reply-To, the subject and the
// body, which is always a multipart. Sent with SmtpClient::sendMail.
class MimeMessage final
{
    Q_DISABLE_COPY_MOVE(MimeMessage)

public:
    enum RecipientType {
        To = 0,
        Cc = 1,
        Bcc = 2,
    };

    // With automatic content the body starts as an empty "multipart/mixed" that
    // addPart fills; without it the body is empty until setContent.
    explicit MimeMessage(bool createAutoMimeContent = true);
    ~MimeMessage();

    void setSender(const EmailAddress& sender) { mSender = sender; }
    void addRecipient(const EmailAddress& recipient, RecipientType type = To);
    void addCc(const EmailAddress& recipient) { addRecipient(recipient, Cc); }
    void addBcc(const EmailAddress& recipient) { addRecipient(recipient, Bcc); }
    void setReplyTo(const EmailAddress& replyTo) { mReplyTo = replyTo; }
    void setSubject(const QString& subject) { mSubject = subject; }

    // Adds a part to the body; makes an empty "multipart/mixed" body first when there
    // is none.
    void addPart(std::unique_ptr<MimePart> part);
    void setContent(std::unique_ptr<MimeMultiPart> content);

    const EmailAddress& sender() const { return mSender; }
    const QVector<EmailAddress>& recipients(RecipientType type) const;
    const EmailAddress& replyTo() const { return mReplyTo; }
    const QString& subject() const { return mSubject; }
    const MimeMultiPart* content() const { return mContent.get(); }

private:
    EmailAddress mSender;
    QVector<EmailAddress> mRecipients[3];
    EmailAddress mReplyTo;
    QString mSubject;
    std::unique_ptr<MimeMultiPart> mContent;
};
