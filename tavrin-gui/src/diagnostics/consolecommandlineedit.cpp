/*
 * Turns Up and Down, with or without modifier keys, into moveHistory signals; every other key goes
 * on to QLineEdit for normal editing.
 */
#include "consolecommandlineedit.h"

#include "debug.h"

#include <QKeyEvent>

ConsoleCommandLineEdit::ConsoleCommandLineEdit(QWidget* parent)
    : QLineEdit(parent)
{
    ZV_ASSERT(parent);
}

ConsoleCommandLineEdit::~ConsoleCommandLineEdit() = default;

void ConsoleCommandLineEdit::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Up: emit moveHistory(true); break;
    case Qt::Key_Down: emit moveHistory(false); break;
    default: QLineEdit::keyPressEvent(event); break;
    }
}
