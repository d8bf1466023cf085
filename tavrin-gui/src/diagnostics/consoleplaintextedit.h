#pragma once

#include <QPlainTextEdit>

class QShortcut;

// The console's output pane: Ctrl+K clears it while it has the focus, and its context
// menu adds "Clear" when it is read-only.
class ConsolePlainTextEdit final : public QPlainTextEdit
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConsolePlainTextEdit)

public:
    // `parent` is required.
    explicit ConsolePlainTextEdit(QWidget* parent);
    ~ConsolePlainTextEdit() override;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QShortcut* mClearShortcut = nullptr; // owned by the pane
};
