#pragma once

#include "validator.h"

// TCP and UDP port numbers from a minimum to 65535, optionally also zero.
class PortValidator final : public Validator
{
    Q_OBJECT

public:
    explicit PortValidator(QObject* parent = nullptr);
    State validate(QString& input, int& pos) const override;

    void setMinimumPort(int port) { mMinimumPort = port; }
    void setAllowZero(bool allow) { mAllowZero = allow; }

    int mMinimumPort = 1;
    bool mAllowZero = false;
};
