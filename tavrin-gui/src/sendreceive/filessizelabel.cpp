/*
 * Shows a count and a byte total as one line of rich text, rebuilt by either setter, so the two
 * values may arrive in any order.
 */
#include "filessizelabel.h"

#include "core/globaltexts.h"

namespace {
constexpr int kSizeDecimals = 3;
} // namespace

FilesSizeLabel::FilesSizeLabel(QWidget* parent)
    : QLabel(parent)
{
    setTextFormat(Qt::RichText);
    setAlignment(Qt::AlignCenter);
    updateText();
}

FilesSizeLabel::~FilesSizeLabel() = default;

void FilesSizeLabel::setCount(qulonglong count)
{
    mCount = count;
    updateText();
}

void FilesSizeLabel::setSize(qulonglong bytes)
{
    mSize = bytes;
    updateText();
}

void FilesSizeLabel::updateText()
{
    if (mCount == 0) {
        setText(QStringLiteral("(No Files)"));
        return;
    }
    const QString count = QString::number(mCount);
    const QString plural = mCount > 1 ? QStringLiteral("s") : QString();
    // A total of 0 drops the size part: three items then read "(3 items)", and a single one "(1
    // item)".
    if (mSize == 0)
        setText(QStringLiteral("(<b>%1</b> item%2)").arg(count, plural));
    else
        setText(
            QStringLiteral("(<b>%1</b> item%2 @ <b>%3</b>)").arg(count, plural, formatByteSize(mSize, kSizeDecimals)));
}
