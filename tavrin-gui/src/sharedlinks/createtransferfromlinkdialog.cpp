#include "createtransferfromlinkdialog.h"

#include "core/tavrinurl.h"
#include "kit/messagedialog.h"

#include <QDialogButtonBox>
#include <QPushButton>

namespace {

TransferFromLinkResult ask(const QString& text, const QUrl& link, QWidget* parent)
{
    MessageDialog dialog(QObject::tr("Download Shared Files"), text, parent);
    dialog.setObjectName(QStringLiteral("createTransferFromLinkDialog"));
    TransferFromLinkResult result;
    if (dialog.exec() == QDialog::Accepted) {
        result.result = 1;
        result.link = link;
    }
    return result;
}

} // namespace

TransferFromLinkResult CreateTransferFromLinkDialog::run(QWidget* parent)
{
    return ask(QObject::tr("<p>Downloading from a shared link is not available in this version.</p>"),
               QUrl(), parent);
}

TransferFromLinkResult CreateTransferFromLinkDialog::runWithLink(const QUrl& link, QWidget* parent)
{
    const TavrinUrl url(link);
    if (!url.isDownloadUrl())
        return run(parent);
    // The token is as good as a password for the link's files: show the masked form.
    return ask(QObject::tr("<p>Download the files of the link</p><p><b>%1</b></p>"
                           "<p>Downloading from a shared link is not available in this version.</p>")
                   .arg(url.toLogString().toHtmlEscaped()),
               link, parent);
}
