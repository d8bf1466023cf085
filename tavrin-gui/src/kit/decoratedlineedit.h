#pragma once

#include <QLineEdit>

class Validator;

// A line edit that shows its validator's last answer as an icon inside the field.
class DecoratedLineEdit final : public QLineEdit
{
public:
    enum Decoration : int
    {
        None = 0,
        Error = 1,
        Check = 2
    };

    explicit DecoratedLineEdit(QWidget* parent = nullptr);

    // Sets the validator, follows its signals and runs it once on the current text
    // so that the decoration is right from the start.
    void setValidator(Validator* validator);

    int decoration() const { return mDecoration; }
    void setDecoration(int state);

    void onAccepted();
    void onRejected();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int mDecoration = None;
};
