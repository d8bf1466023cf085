/*
 * Turns text into a leaf part; subclasses can pass another content type.
 */
#pragma once

#include "mimepart.h"

#include <QString>

// A plain-text part ("text/plain", UTF-8).
class MimeText : public MimePart
{
public:
    explicit MimeText(const QString& text);
    ~MimeText() override;

protected:
    MimeText(const QByteArray& contentType, const QString& text);
};
