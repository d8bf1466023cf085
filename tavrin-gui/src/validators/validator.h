#pragma once

#include <QString>
#include <QValidator>

// The base of the client's field validators. Besides Qt's answer each validator says
// why: accepted() when the text is fine, rejected(reason) with a sentence for the user.
class Validator : public QValidator
{
    Q_OBJECT

public:
    explicit Validator(QObject* parent = nullptr);
    ~Validator() override;

    State validate(QString& input, int& pos) const override = 0;
    void fixup(QString& input) const override;

    // The reason given for an empty field that must be filled.
    void setRequiredMessage(const QString& message) { mRequiredMessage = message; }
    const QString& requiredMessage() const { return mRequiredMessage; }

signals:
    void accepted();
    void rejected(QString reason);

protected:
    // Qt asks validators from const functions; the answer still travels as signals.
    void emitAccepted() const;
    void emitRejected(const QString& reason) const;
    // Empty input is Acceptable: with a required message the field still reports
    // the reason (forms rely on the signal), otherwise it is accepted.
    State requiredRule() const;

private:
    QString mRequiredMessage;
};
