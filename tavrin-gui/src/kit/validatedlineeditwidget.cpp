/*
 * Puts a decorated line edit above a red message label and routes a validator's two signals to
 * that label: a rejection writes its reason there, an acceptance empties it.
 */
#include "validatedlineeditwidget.h"

#include "decoratedlineedit.h"
#include "validators/validator.h"

#include <QLabel>
#include <QVBoxLayout>

ValidatedLineEditWidget::ValidatedLineEditWidget(QWidget* parent)
    : QWidget(parent)
{
    mLineEdit = new DecoratedLineEdit(this);
    mLineEdit->setDecoration(DecoratedLineEdit::Check);

    mMessageLabel = new QLabel(this);
    mMessageLabel->setProperty("compactStyle", true);
    mMessageLabel->setStyleSheet(QStringLiteral("QLabel { color: red; }"));
    // Reasons can quote what the user typed; show them as typed.
    mMessageLabel->setTextFormat(Qt::PlainText);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(mLineEdit);
    layout->addWidget(mMessageLabel);
}

void ValidatedLineEditWidget::setValidator(Validator* validator)
{
    if (validator) {
        // Connected before the field receives the validator, so an answer given while it is being
        // installed already reaches the label. A null validator has no signals to connect but is
        // still passed on to the line edit.
        connect(validator, &Validator::accepted, this, &ValidatedLineEditWidget::onAccepted);
        connect(validator, &Validator::rejected, this, &ValidatedLineEditWidget::onRejected);
    }
    mLineEdit->setValidator(validator);
}

QString ValidatedLineEditWidget::text() const
{
    return mLineEdit->text();
}

void ValidatedLineEditWidget::onAccepted()
{
    mMessageLabel->clear();
}

void ValidatedLineEditWidget::onRejected(const QString& reason)
{
    mMessageLabel->setText(reason);
}
