#pragma once

#include <QRegExp>
#include <QValidator>

// The validator of the recipient editor's address field: trims and lower-cases the
// text as it is typed and tells after each check whether it is a complete address.
class EmailValidatorX final : public QValidator
{
    Q_OBJECT

public:
    explicit EmailValidatorX(QObject* parent = nullptr);
    ~EmailValidatorX() override;

    State validate(QString& text, int& position) const override;
    void fixup(QString& text) const override;

signals:
    void accepted(bool complete) const;

private:
    QRegExp mFullPattern;
    QRegExp mPartialPattern;
};
