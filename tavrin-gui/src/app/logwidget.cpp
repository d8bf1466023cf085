/*
 * Turns status reports into time-stamped HTML lines in a read-only text panel. Reports come in
 * through appendMessage, and clicks on their links go out again as linkActivated.
 */
#include "logwidget.h"

#include "core/guihelpers.h"
#include "darkstyle.h"
#include "kit/plaintextedit.h"
#include "tavrinapplication.h"

#include <QDateTime>
#include <QVBoxLayout>

namespace {

// The lines the panel keeps; the oldest go first. With a report's text bounded
// (StatusMessage::kMaxTextLength) this bounds the panel's memory and its layout.
constexpr int kMaxLines = 5000;

} // namespace

LogWidget::LogWidget(QWidget* parent)
    : QWidget(parent)
    , mTextEdit(new PlainTextEdit(this))
    , mWarningStyle(QStringLiteral("color:%1").arg(zv::styleColor("accent_3").name()))
    , mErrorStyle(QStringLiteral("color:%1").arg(zv::styleColor("accent_4").name()))
{
    setObjectName(QStringLiteral("LogWidget"));
    mTextEdit->setObjectName(QStringLiteral("logText"));
    mTextEdit->setReadOnly(true);
    // With undo on, the document would also record every appended line in its history.
    mTextEdit->setUndoRedoEnabled(false);
    mTextEdit->setMaximumBlockCount(kMaxLines);
    mTextEdit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                       | Qt::LinksAccessibleByMouse
                                       | Qt::LinksAccessibleByKeyboard);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 16, 0, 0);
    layout->addWidget(mTextEdit);
    connect(mTextEdit, &PlainTextEdit::linkActivated, this, &LogWidget::linkActivated);

    if (TavrinApplication* app = TavrinApplication::instanceOrNull())
        connectLogWidget(app, this);
}

void LogWidget::appendMessage(int kind, const StatusMessage& msg)
{
    if (msg.text().isEmpty())
        return;
    // Collapsing whitespace folds line breaks in a report into spaces. Escaping comes before the
    // anchor is added, so markup inside a report shows as plain text while the link stays
    // clickable.
    QString line = QStringLiteral("%1 %2")
                       .arg(formatTimestamp(QDateTime::currentDateTime()), msg.text())
                       .simplified()
                       .toHtmlEscaped();
    if (msg.showLink)
        line = QStringLiteral("%1 (%2)").arg(line, msg.linkAnchor());
    // Kinds 0 and 1 leave the style empty and get the panel's normal text colour.
    QString style;
    if (kind == 2)
        style = mWarningStyle;
    else if (kind == 3)
        style = mErrorStyle;
    mTextEdit->appendHtml(
        QStringLiteral("<p style=\"white-space:pre-wrap;%1\">%2</p>").arg(style, line));
}
