#pragma once

#include "mimepart.h"

#include <memory>
#include <vector>

// A part made of parts: "multipart/mixed" (independent parts, such as a text and its
// attachments) or "multipart/alternative" (one content in several forms, the
// preferred form last).
class MimeMultiPart final : public MimePart
{
public:
    enum Type {
        Mixed = 0,
        Alternative = 2,
    };

    explicit MimeMultiPart(Type type = Mixed);
    ~MimeMultiPart() override;

    Type type() const { return mType; }
    void addPart(std::unique_ptr<MimePart> part);
    const std::vector<std::unique_ptr<MimePart>>& parts() const { return mParts; }

    const MimeMultiPart* multiPart() const override { return this; }

private:
    Type mType;
    std::vector<std::unique_ptr<MimePart>> mParts;
};
