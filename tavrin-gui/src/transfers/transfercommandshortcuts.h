#pragma once

#include "transferactions.h"

#include <QKeySequence>
#include <QObject>
#include <QShortcut>

class QMenu;

// The commands on the selection of a transfer list that the transfer manager and the
// tray popup offer alike: Suspend (Ctrl+P), Resume (Ctrl+R), Cancel (Ctrl+K) and
// Delete (Delete and Backspace) as shortcuts that work while the focus is in the list,
// each enabled by its entry of TransferActionFlags, and the same commands as entries
// of the owner's context menu. The shortcuts are children of the list and run the
// owner's slots.
class TransferCommandShortcuts final
{
public:
    template <typename Owner>
    TransferCommandShortcuts(QWidget* list, Owner* owner, void (Owner::*suspend)(), void (Owner::*resume)(),
                             void (Owner::*cancel)(), void (Owner::*remove)())
        : mSuspend(listShortcut(Qt::CTRL | Qt::Key_P, list))
        , mResume(listShortcut(Qt::CTRL | Qt::Key_R, list))
        , mCancel(listShortcut(Qt::CTRL | Qt::Key_K, list))
        , mDelete(listShortcut(Qt::Key_Delete, list))
        , mBackspace(listShortcut(Qt::Key_Backspace, list))
    {
        QObject::connect(mSuspend, &QShortcut::activated, owner, suspend);
        QObject::connect(mResume, &QShortcut::activated, owner, resume);
        QObject::connect(mCancel, &QShortcut::activated, owner, cancel);
        QObject::connect(mDelete, &QShortcut::activated, owner, remove);
        QObject::connect(mBackspace, &QShortcut::activated, owner, remove);
    }

    Q_DISABLE_COPY_MOVE(TransferCommandShortcuts)

    void setEnabled(const TransferActionFlags& flags);
    // Suspend, Resume, a separator, Delete (showing Backspace) and Cancel.
    void addMenuEntries(QMenu& menu) const;

    // A shortcut that works while the focus is in `list`, and there wins over a
    // window-wide shortcut of the same key.
    static QShortcut* listShortcut(int key, QWidget* list);

private:
    QShortcut* const mSuspend;
    QShortcut* const mResume;
    QShortcut* const mCancel;
    QShortcut* const mDelete;
    QShortcut* const mBackspace;
};

// A menu entry that shows the key and state of `shortcut` and runs what it runs.
void addShortcutEntry(QMenu& menu, const QString& text, QShortcut* shortcut);
