#pragma once

#include <QLabel>

namespace zv {

// A label that elides its text to its width and shows the full text (its first 2,048
// characters) as a tool tip when something was cut. Its text is plain text (eliding cuts characters, not
// markup), and so is the tool tip: a label that shows what others supplied never
// renders their markup nor loads the resources it names. Its size hints and its
// eliding cost the same whatever the text's length: only as many characters as its
// width could show are laid out.
class ElidedLabel : public QLabel
{
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    ~ElidedLabel() override;

    // To be called after the text changes.
    void updateElidedText();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    void setElideMode(Qt::TextElideMode mode) { mElideMode = mode; }
    const QString& elidedText() const { return mElidedText; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The elided form of `full` for the label's width.
    QString elide(const QString& full) const;
    // QLabel's hints taken with a text of one line that fits, so that a layout pass
    // never lays out the whole text.
    void takeSizeHints(const QString& shown);

    QString mElidedText;
    Qt::TextElideMode mElideMode = Qt::ElideMiddle;
    QSize mSizeHint{-1, -1};
    QSize mMinimumSizeHint{-1, -1};
};

} // namespace zv
