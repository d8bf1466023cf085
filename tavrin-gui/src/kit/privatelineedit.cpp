#include "privatelineedit.h"

#include <QContextMenuEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMimeData>

#include <algorithm>

const QString PrivateLineEdit::maskText = QStringLiteral("********");

namespace {

// Keys that change the text. Everything else (navigation, modifiers, Enter, Tab,
// Escape, shortcuts) leaves a stored secret in place.
bool editsText(const QKeyEvent* event)
{
    if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete)
        return true;
    if (event->matches(QKeySequence::Paste) || event->matches(QKeySequence::Cut)
        || event->matches(QKeySequence::DeleteEndOfWord) || event->matches(QKeySequence::DeleteStartOfWord)
        || event->matches(QKeySequence::DeleteEndOfLine) || event->matches(QKeySequence::DeleteCompleteLine))
        return true;
    // Text from a key combined with Control or Meta is a shortcut, not typing.
    if (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))
        return false;
    const QString text = event->text();
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isPrint(); });
}

} // namespace

PrivateLineEdit::PrivateLineEdit(QWidget* parent)
    : QLineEdit(parent)
{
    setEchoMode(QLineEdit::Password);
    setPlaceholderText(tr("(password)"));
    setDragEnabled(false);
    connect(this, &QLineEdit::textEdited, this, &PrivateLineEdit::onTextEdited);
}

PrivateLineEdit::~PrivateLineEdit() = default;

PrivateString PrivateLineEdit::value() const
{
    if (mShowingStored)
        return mValue;
    const QString typed = text();
    return typed.isEmpty() ? PrivateString() : PrivateString::fromQString(typed);
}

void PrivateLineEdit::setValue(const PrivateString& value)
{
    if (value.empty()) {
        clearValue();
    } else {
        mValue = value;
        mShowingStored = true;
        setText(maskText);
    }
    // Validators and dialogs react to a loaded value as they do to typing.
    emit textChanged(displayText());
}

void PrivateLineEdit::clearValue()
{
    mValue.clear();
    mShowingStored = true;
    clear();
}

void PrivateLineEdit::commitTyped()
{
    if (mShowingStored)
        return;
    QString typed = text();
    mValue = typed.isEmpty() ? PrivateString() : PrivateString::fromQString(typed);
    typed.fill(QChar(0));
    mShowingStored = true;
    // The field keeps only what it displays: the echo characters.
    setText(displayText());
}

void PrivateLineEdit::mousePressEvent(QMouseEvent* event)
{
    // A stored value is shown as a mask: there is nothing to place a cursor in.
    if (mShowingStored) {
        event->accept();
        return;
    }
    QLineEdit::mousePressEvent(event);
}

void PrivateLineEdit::mouseMoveEvent(QMouseEvent* event)
{
    if (mShowingStored) {
        event->ignore();
        return;
    }
    QLineEdit::mouseMoveEvent(event);
}

void PrivateLineEdit::startNewSecret()
{
    mValue.clear();
    clear();
    mShowingStored = false;
}

void PrivateLineEdit::keyPressEvent(QKeyEvent* event)
{
    if (mShowingStored && editsText(event))
        startNewSecret();
    QLineEdit::keyPressEvent(event);
}

void PrivateLineEdit::inputMethodEvent(QInputMethodEvent* event)
{
    if (mShowingStored && (!event->commitString().isEmpty() || !event->preeditString().isEmpty()))
        startNewSecret();
    QLineEdit::inputMethodEvent(event);
}

void PrivateLineEdit::dropEvent(QDropEvent* event)
{
    if (mShowingStored && event->mimeData()->hasText() && !isReadOnly())
        startNewSecret();
    QLineEdit::dropEvent(event);
}

void PrivateLineEdit::contextMenuEvent(QContextMenuEvent* event)
{
    // The menu's Paste and Delete then replace the whole mask, as a typed key does.
    if (mShowingStored)
        selectAll();
    QLineEdit::contextMenuEvent(event);
}

void PrivateLineEdit::onTextEdited()
{
    // Whatever the user's edit was, the field now holds what it shows: a stored value
    // does not survive under changed text.
    if (mShowingStored) {
        mValue.clear();
        mShowingStored = false;
    }
}

void PrivateLineEdit::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    selectAll();
}

void PrivateLineEdit::focusOutEvent(QFocusEvent* event)
{
    commitTyped();
    QLineEdit::focusOutEvent(event);
}
