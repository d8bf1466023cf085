/*
 * Builds a Yes/No message dialog and offers three variants of it, plus helpers that compose the
 * question text. Yes is wired to accept and No to reject in the constructor; the variants change
 * only labels, visibility, default button and banner, so the result code keeps its meaning
 * whatever a button says. They adjust widgets the constructor made and are meant to be called
 * before the dialog is shown.
 */
#include "messagedialog.h"

#include "dialogform.h"
#include "dialogbanner.h"
#include "scrollablepropertywidget.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

MessageDialog::MessageDialog(const QString& title, const QString& text, QWidget* parent)
    : QDialog(parent)
{
    setModal(true);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setSizeGripEnabled(false);
    setObjectName(QStringLiteral("MessageDialog"));

    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("MessageSection"));
    section->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(section);
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->setSpacing(0);
    column->setContentsMargins(16, 8, 16, 0);
    mMessage = new QLabel(section);
    mMessage->setObjectName(QStringLiteral("message"));
    mMessage->setTextFormat(Qt::RichText);
    mMessage->setAlignment(Qt::AlignCenter);
    mMessage->setWordWrap(true);
    mMessage->setTextInteractionFlags(Qt::NoTextInteraction);
    mMessage->setStyleSheet(QStringLiteral("min-width: 350 em;"));
    mMessage->setText(text);
    column->addWidget(mMessage);

    mButtons = new QDialogButtonBox(QDialogButtonBox::Yes | QDialogButtonBox::No);
    QWidget* buttonsGroup = DialogForm::buttonRow(this, mButtons);

    mFrame = DialogForm::assemble(this, title, section, buttonsGroup);

    QPushButton* yes = mButtons->button(QDialogButtonBox::Yes);
    QPushButton* no = mButtons->button(QDialogButtonBox::No);
    connect(yes, &QPushButton::clicked, this, &QDialog::accept);
    connect(no, &QPushButton::clicked, this, &QDialog::reject);
    // Enter answers No unless the user moves to Yes on purpose; setAlert keeps this default.
    yes->setAutoDefault(false);
    no->setDefault(true);
}

MessageDialog::~MessageDialog() = default;

void MessageDialog::setOkButtonOnly()
{
    QPushButton* yes = mButtons->button(QDialogButtonBox::Yes);
    QPushButton* no = mButtons->button(QDialogButtonBox::No);
    no->hide();
    // The hidden No must give up the default role, or Enter would not belong to the one visible
    // button.
    no->setDefault(false);
    no->setAutoDefault(false);
    yes->setText(tr("OK"));
    yes->setDefault(true);
}

void MessageDialog::setCancelButtonOnly()
{
    mButtons->button(QDialogButtonBox::Yes)->hide();
    // No is still the default button and still rejects, so Enter and a click both cancel.
    mButtons->button(QDialogButtonBox::No)->setText(tr("Cancel"));
}

void MessageDialog::setAlert(const QString& yesText, const QString& noText)
{
    mFrame->banner()->setKind(DialogBanner::Alert);
    mButtons->button(QDialogButtonBox::Yes)->setText(yesText);
    mButtons->button(QDialogButtonBox::No)->setText(noText);
}

QString pluralize(uint64_t count, const QString& noun)
{
    // Only an "s" is appended: 0 and 1 give "transfer", 2 gives "transfers".
    return count < 2 ? noun : noun + QLatin1Char('s');
}

QString confirmationText(int count, const QString& noun, const QString& participle, const QString& question,
                         const QString& names)
{
    // Only the names are escaped here; noun, participle and question go into the rich text as they
    // are.
    const QString named = names.isEmpty() ? QString() : QStringLiteral("<p>%1</p>").arg(names.toHtmlEscaped());
    return QStringLiteral("<p>%1 %2 %3 %4.</p>%5<p>%6</p>")
        .arg(QString::number(count),
             pluralize(count < 0 ? 0 : static_cast<uint64_t>(count), noun),
             MessageDialog::tr("will be"), participle, named,
             question.isEmpty() ? MessageDialog::tr("Continue?") : question);
}
