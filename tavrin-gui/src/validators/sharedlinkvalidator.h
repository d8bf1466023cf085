#pragma once

#include "validator.h"

// A pasted or typed shared link: a "tavrin" download URL with a valid token.
class SharedLinkValidator final : public Validator
{
    Q_OBJECT

public:
    explicit SharedLinkValidator(QObject* parent = nullptr);
    State validate(QString& input, int& pos) const override;
};
