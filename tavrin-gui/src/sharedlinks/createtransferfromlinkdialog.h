#pragma once

#include <QString>
#include <QUrl>

class QWidget;

// What the download-from-link dialog hands back: result 1 when accepted, 0 when
// rejected (then the other fields are empty).
struct TransferFromLinkResult
{
    int result = 0;
    QUrl link;
    QString targetDir;
    QString passphrase;
};

// The "Download Shared Files" dialog. This version only asks whether to go on with
// the link; the link field, the target folder and the passphrase come later.
class CreateTransferFromLinkDialog final
{
public:
    static TransferFromLinkResult run(QWidget* parent);
    // A valid download URL is shown as the link; any other URL runs `run`.
    static TransferFromLinkResult runWithLink(const QUrl& link, QWidget* parent);
};
