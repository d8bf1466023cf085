/*
 * Works out which commands fit a selection and passes them to the transfers monitor one id at a
 * time. Suspend and resume look at each status again when they are called, as it may have changed
 * since the flags were worked out. Delete and cancel share confirm(), driven by a Confirmation
 * that holds the texts and the monitor method to call, and send every id whatever its status. No
 * selection state is kept here; each call reads the monitor afresh.
 */
#include "transferactions.h"

#include "core/globaltexts.h"
#include "core/guihelpers.h"
#include "core/location.h"
#include "kit/darkenguard.h"
#include "kit/messagedialog.h"
#include "transfersmonitor.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>

namespace {

// The confirmations speak in the transfer manager's translation context.
QString translated(const char* text)
{
    // The context must equal the one in the QT_TRANSLATE_NOOP marks, or the lookup finds nothing
    // and the English text is shown.
    return QCoreApplication::translate("TransfersWidget", text);
}

// One of the two confirmations: its texts and the command it leads to.
struct Confirmation
{
    const char* objectName;
    const char* title;
    const char* participle;
    const char* yes;
    void (TransfersMonitor::*command)(const zv::tavrin::TransferId&);
};

// The texts are stored untranslated and looked up for each dialog, since these constants are made
// before the application installs a translator.
const Confirmation kDelete {"deleteTransfersConfirmation", QT_TRANSLATE_NOOP("TransfersWidget", "Delete Transfers"),
                            QT_TRANSLATE_NOOP("TransfersWidget", "deleted"),
                            QT_TRANSLATE_NOOP("TransfersWidget", "Delete Transfer"), &TransfersMonitor::deleteTransfer};
const Confirmation kCancel {"cancelTransfersConfirmation", QT_TRANSLATE_NOOP("TransfersWidget", "Cancel Transfers"),
                            QT_TRANSLATE_NOOP("TransfersWidget", "cancelled"),
                            QT_TRANSLATE_NOOP("TransfersWidget", "Cancel Transfer"), &TransfersMonitor::cancelTransfer};

// As the list's Size column shows a size.
constexpr int kConfirmationSizeDecimals = 1;

// How a confirmation names a transfer: as the list and the details pane show it, by its
// id, size and start.
QString transferName(const std::string& id)
{
    const monitor::Transfer transfer = TransfersMonitor::instance()->transfer(id);
    const QString name = QString::fromStdString(id);
    // An empty id means that the monitor has no such transfer, so there is no size or start to
    // show and the bare id has to do.
    if (transfer.id.empty())
        return name;
    // All three values go in with one call, so a "%2" inside an id would not be taken for a
    // placeholder.
    return translated(QT_TRANSLATE_NOOP("TransfersWidget", "%1: %2, started %3"))
        .arg(name, formatByteSize(transfer.totalBytes, kConfirmationSizeDecimals),
             formatTimestamp(monitor::dateTimeFromUsec(transfer.requestTime)));
}

// Asks; on Yes the command goes to the monitor for every id, in list order.
bool confirm(QWidget* parent, const TransferIds& ids, const Confirmation& texts)
{
    const int count = ids.size();
    QStringList names;
    // Only the first kListedNames transfers are looked up and formatted, which keeps a huge
    // selection cheap; the full count is passed on separately.
    for (int i = 0; i < std::min(count, kListedNames); ++i)
        names << transferName(ids.at(i));
    const QString text = confirmationText(
        count, translated(QT_TRANSLATE_NOOP("TransfersWidget", "transfer")), translated(texts.participle),
        translated(QT_TRANSLATE_NOOP(
            "TransfersWidget", "For active transfers, there may be missing or incomplete files at the destination.")),
        listedNames(names, count));
    DarkenGuard darken;
    MessageDialog dialog(translated(texts.title), text, parent);
    dialog.setObjectName(QString::fromLatin1(texts.objectName));
    const auto plural = static_cast<uint64_t>(count);
    dialog.setAlert(pluralize(plural, translated(texts.yes)),
                    pluralize(plural, translated(QT_TRANSLATE_NOOP("TransfersWidget", "Keep Transfer"))));
    // The dialog runs its own event loop, so transfers can change status while the question is
    // open. Closing it in any way but Yes sends nothing.
    if (dialog.exec() != QDialog::Accepted)
        return false;
    TransfersMonitor* monitor = TransfersMonitor::instance();
    for (const std::string& id : ids)
        (monitor->*texts.command)(id);
    return true;
}

} // namespace

TransferActionFlags transferActionStates(const TransferIds& ids)
{
    TransferActionFlags flags;
    flags.remove = !ids.isEmpty();
    const TransfersMonitor* monitor = TransfersMonitor::instance();
    for (const std::string& id : ids) {
        if (monitor->transferLocations(id).second == Location::localId())
            flags.open = true;
        // Flags are only ever set, so a mixed selection gets the union: one sending and one
        // suspended transfer together give suspend, resume and cancel.
        switch (monitor->transfer(id).status) {
        case monitor::Status::Sending:
        case monitor::Status::Pending:
            flags.suspend = true;
            flags.cancel = true;
            break;
        case monitor::Status::Suspended:
            flags.resume = true;
            flags.cancel = true;
            break;
        // Other statuses add nothing here. Such a transfer can still be deleted, as `remove`
        // depends only on the selection.
        default: break;
        }
    }
    return flags;
}

void suspendTransfers(const TransferIds& ids)
{
    TransfersMonitor* monitor = TransfersMonitor::instance();
    for (const std::string& id : ids) {
        // Pending ones too: Suspend is offered for them.
        const monitor::Status status = monitor->transfer(id).status;
        // Suspend is offered as soon as one selected transfer fits, so the others have to be left
        // out here.
        if (status == monitor::Status::Sending || status == monitor::Status::Pending)
            monitor->suspendTransfer(id);
    }
}

void resumeTransfers(const TransferIds& ids)
{
    TransfersMonitor* monitor = TransfersMonitor::instance();
    for (const std::string& id : ids) {
        // Of one suspended and two sending transfers, only the first gets the command.
        if (monitor->transfer(id).status == monitor::Status::Suspended)
            monitor->resumeTransfer(id);
    }
}

bool confirmDeleteTransfers(QWidget* parent, const TransferIds& ids)
{
    return confirm(parent, ids, kDelete);
}

bool confirmCancelTransfers(QWidget* parent, const TransferIds& ids)
{
    return confirm(parent, ids, kCancel);
}
