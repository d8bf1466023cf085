#pragma once

#include <QTextBrowser>

// A rich-text view that takes exactly the size of its text once fitted.
class TextBrowserWidget final : public QTextBrowser
{
    Q_OBJECT

public:
    explicit TextBrowserWidget(QWidget* parent = nullptr);

    // To be called after the text is set.
    void fitToContents();

    QSize sizeHint() const override;

private:
    QSize mSizeHint{-1, -1};
};
