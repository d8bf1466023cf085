#pragma once

#include "core/statusmessage.h"

#include <QString>
#include <QWidget>

class PlainTextEdit;

// The LOG panel: the reports of the run, one time-stamped line each, warnings and
// errors coloured; the latest few thousand lines are kept. Nothing is kept after exit.
class LogWidget final : public QWidget
{
    Q_OBJECT

public:
    // Connects itself to the application object's status signals when there is one.
    explicit LogWidget(QWidget* parent = nullptr);

    PlainTextEdit* textEdit() const { return mTextEdit; }

signals:
    void linkActivated(QString link);

public slots:
    // kind: 0 notification, 1 message, 2 warning, 3 error.
    void appendMessage(int kind, const StatusMessage& msg);

private:
    PlainTextEdit* mTextEdit;
    QString mWarningStyle;
    QString mErrorStyle;
};
