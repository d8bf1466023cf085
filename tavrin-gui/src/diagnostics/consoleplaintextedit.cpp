/*
 * Clears a console pane in two ways that share one key: a shortcut scoped to the widget, which
 * works whether or not the pane is read-only, and an entry in the context menu.
 */
#include "consoleplaintextedit.h"

#include "debug.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QShortcut>

#include <memory>

namespace {

const QKeySequence kClearKey(QStringLiteral("Ctrl+K"));

} // namespace

ConsolePlainTextEdit::ConsolePlainTextEdit(QWidget* parent)
    : QPlainTextEdit(parent)
{
    ZV_ASSERT(parent);
    mClearShortcut = new QShortcut(kClearKey, this, nullptr, nullptr, Qt::WidgetShortcut);
    connect(mClearShortcut, &QShortcut::activated, this, &QPlainTextEdit::clear);
}

ConsolePlainTextEdit::~ConsolePlainTextEdit() = default;

void ConsolePlainTextEdit::contextMenuEvent(QContextMenuEvent* event)
{
    // The caller owns the menu Qt builds here; exec blocks until it closes, so it is freed on
    // return.
    const std::unique_ptr<QMenu> menu(createStandardContextMenu());
    if (isReadOnly()) {
        menu->addSeparator();
        QAction* clearAction = menu->addAction(tr("Clear"), this, &QPlainTextEdit::clear, kClearKey);
        clearAction->setEnabled(!document()->isEmpty());
    }
    menu->exec(event->globalPos());
}
