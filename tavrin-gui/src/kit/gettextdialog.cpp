/*
 * Builds the prompt in three steps: a section with the message above the line edit, a row of
 * buttons, and DialogForm::assemble, which takes both and returns the frame kept in mFrame. From
 * then on each text change runs updateOkButton, while OK and Cancel end the dialog through accept
 * and reject. The line edit outlives that, so the caller can read text() after exec() as long as
 * the dialog exists.
 */
#include "gettextdialog.h"

#include "dialogform.h"
#include "scrollablepropertywidget.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

GetTextDialog::GetTextDialog(const QString& title, const QString& labelText, QWidget* parent)
    : QDialog(parent)
{
    setModal(true);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setSizeGripEnabled(false);
    setObjectName(QStringLiteral("GetTextDialog"));

    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("TextEntrySection"));
    section->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(section);
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->setSpacing(0);
    column->setContentsMargins(16, 12, 16, 0);

    auto* message = new QLabel(section);
    message->setObjectName(QStringLiteral("message"));
    // Markup in labelText is interpreted, so a caller must escape plain text that may hold "<" or
    // "&".
    message->setTextFormat(Qt::RichText);
    message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    message->setWordWrap(true);
    message->setMargin(0);
    message->setTextInteractionFlags(Qt::NoTextInteraction);
    message->setMinimumSize(0, 0);
    message->setStyleSheet(QStringLiteral("min-width: 350 em;"));
    message->setText(labelText);
    column->addWidget(message);
    column->addSpacerItem(new QSpacerItem(20, 12, QSizePolicy::Minimum, QSizePolicy::Fixed));

    auto* spacing = new QWidget(section);
    spacing->setObjectName(QStringLiteral("textEditSpacing"));
    spacing->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    spacing->setMinimumHeight(40);
    auto* row = new QHBoxLayout(spacing);
    row->setObjectName(QStringLiteral("horizontalLayout_3"));
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    mTextEdit = new QLineEdit(spacing);
    mTextEdit->setObjectName(QStringLiteral("textEdit"));
    mTextEdit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row->addWidget(mTextEdit);
    column->addWidget(spacing);

    mButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QWidget* buttonsGroup = DialogForm::buttonRow(this, mButtons);

    mFrame = DialogForm::assemble(this, title, section, buttonsGroup);
    mTextEdit->setFocus();

    QPushButton* ok = mButtons->button(QDialogButtonBox::Ok);
    QPushButton* cancel = mButtons->button(QDialogButtonBox::Cancel);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // textChanged also fires for setText(), so a text preset through lineEdit() updates OK just as
    // typing does.
    connect(mTextEdit, &QLineEdit::textChanged, this, &GetTextDialog::updateOkButton);
    // Push buttons in a dialog are auto-default, so a focused Cancel would otherwise take Enter;
    // now Enter goes to OK.
    cancel->setAutoDefault(false);
    ok->setDefault(true);
}

GetTextDialog::~GetTextDialog() = default;

QString GetTextDialog::text() const
{
    return mTextEdit->text();
}

void GetTextDialog::updateOkButton()
{
    // With no validator or input mask every text is acceptable, so OK then stays enabled even for
    // an empty line.
    mButtons->button(QDialogButtonBox::Ok)->setEnabled(mTextEdit->hasAcceptableInput());
}
