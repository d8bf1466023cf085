#pragma once

#include "validator.h"

#include <QSet>

// Location names: at most 132 characters, no leading or trailing blanks, unique
// among the locations. Runs of blanks become one no-break space.
class LocationNameValidator final : public Validator
{
    Q_OBJECT

public:
    explicit LocationNameValidator(QObject* parent = nullptr);
    State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

    static constexpr int maxLength = 132;

    // The names in use, and the edited location's own name (which may be kept).
    QSet<QString> mNames;
    QString mOriginalName;
};
