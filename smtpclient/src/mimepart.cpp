/*
 * Stores a part's data and lets owners delete it through this base.
 */
#include "mimepart.h"

MimePart::MimePart(const QByteArray& contentType, const QByteArray& content)
    : mContentType(contentType)
    , mContent(content)
{
}

MimePart::~MimePart() = default;
