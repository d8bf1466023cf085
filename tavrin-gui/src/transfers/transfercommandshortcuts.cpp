#include "transfercommandshortcuts.h"

#include <QCoreApplication>
#include <QMenu>

namespace {

// The entries speak in the transfer manager's translation context, as its
// confirmations do.
QString translated(const char* text)
{
    return QCoreApplication::translate("TransfersWidget", text);
}

} // namespace

QShortcut* TransferCommandShortcuts::listShortcut(int key, QWidget* list)
{
    auto* shortcut = new QShortcut(QKeySequence(key), list);
    shortcut->setContext(Qt::WidgetShortcut);
    return shortcut;
}

void TransferCommandShortcuts::setEnabled(const TransferActionFlags& flags)
{
    mSuspend->setEnabled(flags.suspend);
    mResume->setEnabled(flags.resume);
    mCancel->setEnabled(flags.cancel);
    mDelete->setEnabled(flags.remove);
    mBackspace->setEnabled(flags.remove);
}

void TransferCommandShortcuts::addMenuEntries(QMenu& menu) const
{
    addShortcutEntry(menu, translated(QT_TRANSLATE_NOOP("TransfersWidget", "Suspend")), mSuspend);
    addShortcutEntry(menu, translated(QT_TRANSLATE_NOOP("TransfersWidget", "Resume")), mResume);
    menu.addSeparator();
    addShortcutEntry(menu, translated(QT_TRANSLATE_NOOP("TransfersWidget", "Delete")), mBackspace);
    addShortcutEntry(menu, translated(QT_TRANSLATE_NOOP("TransfersWidget", "Cancel")), mCancel);
}

void addShortcutEntry(QMenu& menu, const QString& text, QShortcut* shortcut)
{
    QAction* action = menu.addAction(text);
    action->setShortcut(shortcut->key());
    action->setEnabled(shortcut->isEnabled());
    QObject::connect(action, &QAction::triggered, shortcut, &QShortcut::activated);
}
