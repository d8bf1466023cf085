#pragma once

#include "mimetext.h"

// An HTML part ("text/html", UTF-8).
class MimeHtml final : public MimeText
{
public:
    explicit MimeHtml(const QString& html);
    ~MimeHtml() override;
};
