#pragma once

#include "privatestring.h"

#include <QLineEdit>

// A password field that keeps what the user types only while they type: once the
// field loses focus the secret is held as a PrivateString and the field shows a mask.
// A stored secret survives everything but an edit of the text (a key, a paste or a
// deletion from the context menu, a drop, an input method), which starts a new one.
class PrivateLineEdit final : public QLineEdit
{
    Q_OBJECT

public:
    explicit PrivateLineEdit(QWidget* parent = nullptr);
    ~PrivateLineEdit() override;

    // The held secret, or, while the user is typing, the protected form of the typed
    // text: a dialog accepted with Enter must not lose what was typed last.
    PrivateString value() const;
    void setValue(const PrivateString& value);
    void clearValue();

    // Turns typed text into the held value and drops the plain text from the field.
    void commitTyped();

    // True while the field shows a stored value (or nothing the user typed).
    bool showingStored() const { return mShowingStored; }

    static const QString maskText;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // Drops the stored value and its mask: the edit about to happen is the first of
    // a new secret.
    void startNewSecret();
    void onTextEdited();

    PrivateString mValue;
    bool mShowingStored = true;
};
