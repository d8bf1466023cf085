#pragma once

#include "validator.h"

// A single file or folder name: no slashes, no control characters; asterisks and
// double quotes become underscores; a line break ends the name.
class FileNameValidator final : public Validator
{
    Q_OBJECT

public:
    explicit FileNameValidator(QObject* parent = nullptr);
    State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
};
