#pragma once

#include <QPlainTextEdit>
#include <QString>

// A read-only text view whose links can be clicked: a link counts as clicked when the
// left button is pressed and released on the same anchor.
class PlainTextEdit final : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit PlainTextEdit(QWidget* parent = nullptr);

signals:
    void linkActivated(QString link);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString mPressedAnchor;
};
