#pragma once

#include <QLabel>

namespace zv {

// A label that elides its text to its width and shows the full text as a tool tip
// when something was cut. Its text is plain text (eliding cuts characters, not
// markup), and so is the tool tip: a label that shows what others supplied never
// renders their markup nor loads the resources it names.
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
    QString mElidedText;
    Qt::TextElideMode mElideMode = Qt::ElideMiddle;
    QSize mSizeHint{-1, -1};
};

} // namespace zv
