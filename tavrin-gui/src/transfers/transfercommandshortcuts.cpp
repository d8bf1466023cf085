#include "transfercommandshortcuts.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMenu>

namespace {

// The entries speak in the transfer manager's translation context, as its
// confirmations do.
QString translatedEntry(const char* text)
{
    return QCoreApplication::translate("TransfersWidget", text);
}

// Gives a list's own shortcuts the keys they share with window-wide ones (Ctrl+G is
// the Log's too) while the list has focus: Qt would otherwise find two shortcuts for
// one key and run one of them at its own choice. The key is claimed before Qt looks
// for shortcuts, comes to the list as a key press, and runs the list's shortcut.
class ListShortcutFilter final : public QObject
{
public:
    static constexpr const char* kName = "listShortcutFilter";

    explicit ListShortcutFilter(QWidget* list)
        : QObject(list)
    {
        setObjectName(QLatin1String(kName));
        list->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
            return false;
        QShortcut* own = ownShortcut(watched, *static_cast<QKeyEvent*>(event));
        if (!own)
            return false;
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept();
            return true;
        }
        emit own->activated();
        return true;
    }

private:
    static QShortcut* ownShortcut(QObject* list, const QKeyEvent& event)
    {
        const QKeySequence pressed(static_cast<int>(event.modifiers() & ~Qt::KeypadModifier) | event.key());
        for (QShortcut* shortcut : list->findChildren<QShortcut*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (shortcut->isEnabled() && shortcut->context() == Qt::WidgetShortcut && shortcut->key() == pressed)
                return shortcut;
        }
        return nullptr;
    }
};

} // namespace

QShortcut* TransferCommandShortcuts::listShortcut(int key, QWidget* list)
{
    if (!list->findChild<QObject*>(QLatin1String(ListShortcutFilter::kName), Qt::FindDirectChildrenOnly))
        new ListShortcutFilter(list);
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
    addShortcutEntry(menu, translatedEntry(QT_TRANSLATE_NOOP("TransfersWidget", "Suspend")), mSuspend);
    addShortcutEntry(menu, translatedEntry(QT_TRANSLATE_NOOP("TransfersWidget", "Resume")), mResume);
    menu.addSeparator();
    addShortcutEntry(menu, translatedEntry(QT_TRANSLATE_NOOP("TransfersWidget", "Delete")), mBackspace);
    addShortcutEntry(menu, translatedEntry(QT_TRANSLATE_NOOP("TransfersWidget", "Cancel")), mCancel);
}

void addShortcutEntry(QMenu& menu, const QString& text, QShortcut* shortcut)
{
    QAction* action = menu.addAction(text);
    action->setShortcut(shortcut->key());
    action->setEnabled(shortcut->isEnabled());
    QObject::connect(action, &QAction::triggered, shortcut, &QShortcut::activated);
}
