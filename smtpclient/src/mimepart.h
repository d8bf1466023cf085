#pragma once

#include <QByteArray>
#include <QtGlobal>

class MimeMultiPart;

// One part of a message body: its content type and, for a leaf part, its content as
// UTF-8 with CRLF line ends. The SMTP client chooses the transfer encoding.
class MimePart
{
    Q_DISABLE_COPY_MOVE(MimePart)

public:
    virtual ~MimePart();

    const QByteArray& contentType() const { return mContentType; }
    const QByteArray& content() const { return mContent; }

    // The part as a multipart, or null for a leaf part.
    virtual const MimeMultiPart* multiPart() const { return nullptr; }

protected:
    MimePart(const QByteArray& contentType, const QByteArray& content);

private:
    QByteArray mContentType;
    QByteArray mContent;
};
