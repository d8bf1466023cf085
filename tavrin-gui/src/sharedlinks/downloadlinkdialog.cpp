/*
 * Shows the share message of a download link in a view sized to its content and copies it to the
 * clipboard on request. messageHtml composes the text, the view keeps and renders it, and
 * copyMessage passes the view's mime data on. The order in the constructor matters: buildForm
 * creates the view, setMessageHtml fills it, fitMessage measures what it holds, and only then is
 * the section's size hint taken for the scroll area.
 */
#include "downloadlinkdialog.h"

#include "core/globaltexts.h"
#include "core/guihelpers.h"
#include "core/statusrelay.h"
#include "core/webaddresses.h"
#include "debug.h"
#include "downloadlinktemplate.h"
#include "kit/dialogform.h"
#include "kit/scrollablepropertywidget.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QSpacerItem>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr int kCopyHelpId = 29;
constexpr int kWrapColumn = 100;
constexpr int kDownloadSizeDecimals = 3;
// Room beside the link's line, so that rounding never breaks it.
constexpr int kLinkSlack = 8;

QString anchor(const QString& address)
{
    // Escaping covers the quotation mark too, so an address cannot end the href attribute early.
    const QString escaped = address.toHtmlEscaped();
    // Both values go into one arg call, which replaces them in a single pass. With two chained
    // calls, an encoded slash in the address, "%2F", would be taken for the second placeholder.
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(escaped, escaped);
}

// The width the message view needs to show the link's paragraph unbroken.
int linkLineWidth(const DownloadLinkTemplate& view, const QString& link)
{
    // Lays the link out in a scratch document with the view's font and margin. The markup has to
    // match the link paragraph in messageHtml, or the measured width will not fit the shown one.
    QTextDocument line;
    line.setDefaultFont(view.document()->defaultFont());
    line.setDocumentMargin(view.document()->documentMargin());
    line.setHtml(QStringLiteral("<p><big>%1</big></p>").arg(anchor(link)));
    // An ideal width of 612.3 rounds up to 613; with a frame of 1 on either side and the slack
    // this gives 623.
    return static_cast<int>(std::ceil(line.idealWidth())) + 2 * view.frameWidth() + kLinkSlack;
}

} // namespace

DownloadLinkDialog::DownloadLinkDialog(QWidget* parent, const QString& link, const QString& description,
                                       uint64_t fileCount, uint64_t totalSize, uint64_t expiryTime, bool passphraseSet)
    : QDialog(parent)
    , mLink(link)
{
    ZV_ASSERT(parent);
    setObjectName(QStringLiteral("DownloadLinkDialog"));
    setWindowTitle(tr("Download Link"));
    setModal(true);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setSizeGripEnabled(false);

    QWidget* section = buildForm();
    mMessage->setMessageHtml(messageHtml(link, description, fileCount, totalSize, expiryTime, passphraseSet));

    fitMessage();
    activateLayouts(section);

    auto* frame = new ScrollablePropertyWidget(QStringLiteral("Download Link"), this);
    frame->contentLayout()->addWidget(section);
    frame->setScrollBarPolicies(Qt::ScrollBarAlwaysOff, Qt::ScrollBarAlwaysOff);
    // Both scroll bars are off, so the area has to be as large as the section; anything beyond it
    // could not be reached.
    frame->setScrollAreaSize(section->sizeHint());
    frame->finishScroll();
    frame->transferLayout(this);
    adjustSize();
    placeDialog(this, parent);

    mCopyButton->setToolTip(toolTipText(kCopyHelpId));
    connect(mCopyButton, &QToolButton::clicked, this, &DownloadLinkDialog::copyMessage);
    connect(frame, &ScrollablePropertyWidget::close, this, &QDialog::reject);
    relayStatus(this);
}

DownloadLinkDialog::~DownloadLinkDialog() = default;

// The width is settled before the height, because the number of wrapped lines depends on it.
void DownloadLinkDialog::fitMessage()
{
    // Measured in the font the style sheet gives the view.
    mMessage->ensurePolished();
    // Wide enough for the link on one line: a link broken after its "?" is easily
    // copied by halves.
    mMessage->setMinimumWidth(std::max(mMessage->minimumWidth(), linkLineWidth(*mMessage, mLink)));
    // The whole message shows without scrolling. A hidden view lays its text out
    // only when shown: the height is measured on a copy laid out at the width the
    // view will have.
    const std::unique_ptr<QTextDocument> laidOut(mMessage->document()->clone());
    // The document fills only the inside of the frame, so the frame is taken off the width here
    // and added to the height below. With a minimum width of 623 and a frame of 1, the copy is
    // laid out at 621, and a text height of 240.4 becomes 241 + 2 = 243.
    laidOut->setTextWidth(mMessage->minimumWidth() - 2 * mMessage->frameWidth());
    mMessage->setFixedHeight(static_cast<int>(std::ceil(laidOut->size().height())) + 2 * mMessage->frameWidth());
}

QWidget* DownloadLinkDialog::buildForm()
{
    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("MessageSection"));
    auto* column = new QVBoxLayout(section);
    column->setSpacing(0);
    column->setContentsMargins(16, 0, 16, 0);

    column->addWidget(DialogForm::fieldLabel(QStringLiteral("messageLabel"), tr("Message"), section));

    mMessage = new DownloadLinkTemplate(section);
    mMessage->setObjectName(QStringLiteral("message"));
    // These are starting values: fitMessage may raise the width but not lower it, and replaces the
    // height with a fixed one.
    mMessage->setMinimumSize(475, 100);
    mMessage->setAcceptDrops(false);
    mMessage->setAutoFillBackground(true);
    mMessage->setStyleSheet(QStringLiteral("background: palette(dark);"));
    mMessage->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mMessage->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mMessage->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContentsOnFirstShow);
    mMessage->setUndoRedoEnabled(false);
    mMessage->setLineWrapMode(QTextEdit::FixedColumnWidth);
    mMessage->setLineWrapColumnOrWidth(kWrapColumn);
    mMessage->setAcceptRichText(false);
    // Links can be followed, but text cannot be selected by mouse or keyboard, so copying goes
    // through the button.
    mMessage->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // A clicked web link opens in the desktop's browser; otherwise the view would try to navigate
    // to it in place of the message.
    mMessage->setOpenExternalLinks(true);
    column->addWidget(mMessage);
    column->addSpacerItem(new QSpacerItem(20, 13, QSizePolicy::Minimum, QSizePolicy::Fixed));

    auto* row = new QHBoxLayout;
    row->addStretch();
    mCopyButton = new QToolButton(section);
    mCopyButton->setObjectName(QStringLiteral("copyLinkButton"));
    mCopyButton->setText(tr("Copy message to clipboard"));
    mCopyButton->setMinimumHeight(33);
    row->addWidget(mCopyButton);
    row->addStretch();
    column->addLayout(row);
    column->addSpacerItem(new QSpacerItem(20, 16, QSizePolicy::Minimum, QSizePolicy::Expanding));
    return section;
}

QString DownloadLinkDialog::messageHtml(const QString& link, const QString& description, uint64_t fileCount,
                                        uint64_t totalSize, uint64_t expiryTime, bool passphraseSet)
{
    QString html = QStringLiteral("<html><body>");
    html += QStringLiteral("<p>Files have been shared with you from %1.</p>").arg(productName);
    if (!description.isEmpty())
        html += QStringLiteral("<p>Description: %1</p>").arg(description.toHtmlEscaped());
    html += QStringLiteral("<p>To retrieve your files, copy this link into your %1 app:</p>").arg(productName);
    html += QStringLiteral("<p><big>%1</big></p>").arg(anchor(link));
    html += QStringLiteral("<p>Don't have %1? Get the free app and learn how to download files from here:<br>%2</p>")
                .arg(productName, anchor(linkDownloadPageUrl));
    // A total size of 0 leaves out the whole line, the file count included.
    if (totalSize != 0) {
        // The L in the second placeholder groups digits by locale: in English, 1 gives "1 file"
        // and 1200 gives "1,200 files".
        html += QStringLiteral("<p>Download size: %1; %L2 file%3")
                    .arg(formatByteSize(totalSize, kDownloadSizeDecimals))
                    .arg(fileCount)
                    .arg(fileCount == 1 ? QString() : QStringLiteral("s"));
    }
    if (expiryTime != 0) {
        // Qt counts in milliseconds, so 1700000000000000 microseconds become 1700000000000. The
        // date is shown in local time, with the time zone at its end.
        const QDateTime expiry = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(expiryTime / 1000));
        html += QStringLiteral("<br>This link expires on %1.")
                    .arg(expiry.toString(QStringLiteral("dddd MMM d yyyy @ hh:mm t")));
    }
    if (passphraseSet) {
        html += QStringLiteral("<br>A passphrase is required to download the files. If you do not have the "
                               "passphrase, please request it from the link owner.");
    }
    html += QStringLiteral("</p></body></html>");
    return html;
}

void DownloadLinkDialog::copyMessage()
{
    // The clipboard takes ownership of the mime data, so each click needs the new object that
    // messageMimeData makes.
    QApplication::clipboard()->setMimeData(mMessage->messageMimeData(), QClipboard::Clipboard);
    emit statusMessage(StatusMessage(tr("Message copied to clipboard.")));
}
