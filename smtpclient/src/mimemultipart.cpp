/*
 * Builds a part that owns its child parts in the order they were added.
 */
#include "mimemultipart.h"

namespace {

QByteArray contentTypeOf(MimeMultiPart::Type type)
{
    return type == MimeMultiPart::Alternative ? QByteArrayLiteral("multipart/alternative")
                                              : QByteArrayLiteral("multipart/mixed");
}

} // namespace

MimeMultiPart::MimeMultiPart(Type type)
    : MimePart(contentTypeOf(type), QByteArray())
    , mType(type)
{
}

MimeMultiPart::~MimeMultiPart() = default;

void MimeMultiPart::addPart(std::unique_ptr<MimePart> part)
{
    // A null part is dropped, so readers can use each entry without a check.
    if (part)
        mParts.push_back(std::move(part));
}
