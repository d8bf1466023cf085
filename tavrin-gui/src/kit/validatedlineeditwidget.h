#pragma once

#include <QWidget>

class DecoratedLineEdit;
class QLabel;
class Validator;

// A line edit with its validator's answer: a check or error icon inside the field
// and the reason in red below it.
class ValidatedLineEditWidget final : public QWidget
{
    Q_OBJECT

public:
    explicit ValidatedLineEditWidget(QWidget* parent = nullptr);

    void setValidator(Validator* validator);
    QString text() const;
    DecoratedLineEdit* lineEdit() const { return mLineEdit; }
    QLabel* messageLabel() const { return mMessageLabel; }

private slots:
    void onAccepted();
    void onRejected(const QString& reason);

private:
    DecoratedLineEdit* mLineEdit = nullptr;
    QLabel* mMessageLabel = nullptr;
};
