#pragma once

#include "core/location.h"
#include "core/statusmessage.h"

#include <QDialog>
#include <QRegularExpression>
#include <QString>

#include <boost/circular_buffer.hpp>

#include <memory>
#include <string>

class ConnectionConsole;

// The connection console window of one location: a frameless, resizable, non-modal
// window with a dark output pane and a one-line prompt. A command typed at the prompt
// is echoed, kept in the history (Up and Down recall it), has its bare parameter keys
// quoted and goes to the window's console thread, whose answer is printed as a block.
// One command is outstanding at a time. The window works on its own copy of the
// location and deletes itself when closed, stopping its console.
class ConnectionConsoleDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConnectionConsoleDialog)

public:
    static constexpr std::size_t kHistorySize = 2048;

    // `parent` is required: the window is placed over it.
    ConnectionConsoleDialog(const Location& location, QWidget* parent, Qt::WindowFlags flags);
    ~ConnectionConsoleDialog() override;

    // Binds the window to a location, with a new console for it.
    void setLocation(const Location& location);
    const Location& location() const { return mLocation; }
    // The output pane's text.
    QString transcript() const;

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);
    // Carries one command to the console.
    void addRequest(std::string path);

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void submitCommand();
    void recallHistory(bool up);
    void printResult(const QString& commandName, const QString& commandParams, bool result, const QString& message,
                     const QString& response);
    void onConnectionEnded(const QString& reason);

private:
    struct Form;

    void echoCommand();
    // Name, address and API port are all set.
    bool usableLocation() const;
    void stopConsole();

    std::unique_ptr<Form> mUi;
    std::unique_ptr<ConnectionConsole> mConsole;
    Location mLocation;
    boost::circular_buffer<QString> mHistory {kHistorySize}; // newest first
    int mHistoryIndex = 0;
    // A bare key: after a blank, comma or opening brace, at least two characters (the
    // first no blank or double quote, the rest word characters), then a colon.
    const QRegularExpression mKeyQuoting {QStringLiteral("([\\s,{])([^\\s\"]\\w+):")};
    bool mPending = false;
};
