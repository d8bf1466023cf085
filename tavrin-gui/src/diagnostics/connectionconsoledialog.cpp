/*
 * Runs the window side of a connection console: it lays out the widgets, turns typed text into a
 * request for a worker thread and prints what comes back. Enter leads to submitCommand, which
 * echoes, stores and rewrites the text and emits addRequest; the answer returns through a queued
 * signal to printResult or onConnectionEnded. mPending ties the two ends together, set when a
 * command goes out and cleared by either answer. setLocation replaces the worker, and stopConsole
 * has to cut the old one off first, as it does again on destruction.
 */
#include "connectionconsoledialog.h"

#include "connectionconsole.h"
#include "consolecommandlineedit.h"
#include "consoleplaintextedit.h"
#include "core/guihelpers.h"
#include "core/statusrelay.h"
#include "darkstyle.h"
#include "debug.h"
#include "kit/dialogbanner.h"
#include "locationtitle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// $FONT_SIZE_14 is not Qt style sheet syntax, so this text and the one below have to pass through
// processStyleSheet before they reach setStyleSheet.
const char* const kInputSheet =
    "QLineEdit { font-family: Consolas, Courier, monospace; $FONT_SIZE_14; font-weight: normal;border: 1px solid "
    "palette(text); border-left: none; border-right: none; border-top: none; }";
const char* const kOutputSheet =
    "QPlainTextEdit { font-family: Consolas, Courier, monospace; $FONT_SIZE_14; font-weight: normal;border: 1px "
    "solid palette(dark); border-radius:10px; background-color: #282828; color: #ffcc00;margin: 0px 8px 0px 8px; }";

} // namespace

// The widgets of the window, by the object names its style and tests know.
struct ConnectionConsoleDialog::Form
{
    void build(QDialog* window);

    // Null until build has run. The window owns these widgets as their Qt parent, so the form
    // holds plain pointers and deletes nothing.
    DialogBanner* dialogBanner = nullptr;
    ConsolePlainTextEdit* consoleOutput = nullptr;
    QLabel* promptLabel = nullptr;
    ConsoleCommandLineEdit* consoleInput = nullptr;
};

void ConnectionConsoleDialog::Form::build(QDialog* window)
{
    window->setObjectName(QStringLiteral("ConnectionConsoleDialog"));
    window->setModal(false);
    window->resize(700, 540);
    window->setWindowTitle(ConnectionConsoleDialog::tr("Connection Console"));

    auto* column = new QVBoxLayout(window);
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);

    // The title starts empty because build knows no location; setLocation fills it in.
    dialogBanner = new DialogBanner(window, QString(), DialogBanner::CloseButton);
    dialogBanner->setObjectName(QStringLiteral("dialogBanner"));
    dialogBanner->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    dialogBanner->setMinimumHeight(56);
    dialogBanner->setStyleSheet(QStringLiteral("background: palette(button);"));
    dialogBanner->setFrameShape(QFrame::StyledPanel);
    dialogBanner->setFrameShadow(QFrame::Raised);
    // The title may carry markup of its own ("<i>unnamed location</i>"); names are escaped.
    dialogBanner->titleLabel()->setTextFormat(Qt::RichText);
    column->addWidget(dialogBanner);

    consoleOutput = new ConsolePlainTextEdit(window);
    consoleOutput->setObjectName(QStringLiteral("consoleOutput"));
    consoleOutput->setAcceptDrops(false);
    consoleOutput->setFrameShape(QFrame::NoFrame);
    // Output is appended for as long as the window lives, and an undo history of it would only
    // take up memory.
    consoleOutput->setUndoRedoEnabled(false);
    consoleOutput->setReadOnly(true);
    // Has to follow setReadOnly, which resets the interaction flags to its own choice and would
    // drop selection by keyboard.
    consoleOutput->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(consoleOutput);

    auto* prompt = new QHBoxLayout;
    prompt->setObjectName(QStringLiteral("promptLayout"));
    prompt->setContentsMargins(8, 8, 8, 24);
    promptLabel = new QLabel(QStringLiteral(">"), window);
    promptLabel->setObjectName(QStringLiteral("promptLabel"));
    prompt->addWidget(promptLabel);
    consoleInput = new ConsoleCommandLineEdit(window);
    consoleInput->setObjectName(QStringLiteral("consoleInput"));
    consoleInput->setFocusPolicy(Qt::StrongFocus);
    prompt->addWidget(consoleInput);
    // Hands the prompt row to the column layout, which owns it from here on; it was created
    // without a parent.
    column->addLayout(prompt);
}

ConnectionConsoleDialog::ConnectionConsoleDialog(const Location& location, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , mUi(std::make_unique<Form>())
{
    ZV_ASSERT(parent);
    mUi->build(this);
    // Adds to the flags the caller passed instead of replacing them. Changing window flags hides a
    // visible widget, so this belongs here, before the first show.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setSizeGripEnabled(true);

    mUi->consoleInput->setStyleSheet(zv::processStyleSheet(QString::fromLatin1(kInputSheet)));
    mUi->consoleOutput->setStyleSheet(zv::processStyleSheet(QString::fromLatin1(kOutputSheet)));
    mUi->consoleInput->setFocus();

    setAttribute(Qt::WA_DeleteOnClose);
    placeDialog(this, parent);

    connect(mUi->dialogBanner, &DialogBanner::close, this, &QWidget::close);
    connect(mUi->dialogBanner, &DialogBanner::dragged, this, [this](QPoint delta) { move(pos() + delta); });
    connect(mUi->consoleInput, &QLineEdit::returnPressed, this, &ConnectionConsoleDialog::submitCommand);
    connect(mUi->consoleInput, &ConsoleCommandLineEdit::moveHistory, this, &ConnectionConsoleDialog::recallHistory);

    // Needs the built form, since it writes the banner title. It also creates the first console,
    // so mConsole is set before showEvent or submitCommand can use it.
    setLocation(location);
    relayStatus(this);
}

ConnectionConsoleDialog::~ConnectionConsoleDialog()
{
    stopConsole();
}

// Lets go of the current console without waiting for it. After release mConsole is null, so a
// second call does nothing.
void ConnectionConsoleDialog::stopConsole()
{
    if (!mConsole)
        return;
    // Nothing of a console let go of reaches this dialog any more.
    disconnect(this, nullptr, mConsole.get(), nullptr);
    mConsole->disconnect(this);
    // Ownership moves to retireRequestThread because the thread may still be running, and
    // destroying a running QThread aborts the program.
    retireRequestThread(mConsole.release());
}

QString ConnectionConsoleDialog::transcript() const
{
    return mUi->consoleOutput->toPlainText();
}

bool ConnectionConsoleDialog::usableLocation() const
{
    return !mLocation.mName.isEmpty() && !mLocation.mAddress.isEmpty() && mLocation.apiControlPort != 0;
}

void ConnectionConsoleDialog::setLocation(const Location& location)
{
    mLocation = location;
    stopConsole();
    // The answer to a command given to the old console is cut off with it, so nothing else would
    // clear the flag and the prompt would stay blocked.
    mPending = false;
    mConsole = std::make_unique<ConnectionConsole>(location, location.mAddress.toStdString(), location.apiControlPort,
                                                   location.mLogin);
    connect(this, &ConnectionConsoleDialog::addRequest, mConsole.get(), &ConnectionConsole::addRequest);
    // The worker emits on its own thread, while the slots touch widgets. Queuing runs them from
    // the event loop of the dialog's thread.
    connect(mConsole.get(), &ConnectionConsole::resultAvailable, this, &ConnectionConsoleDialog::printResult,
            Qt::QueuedConnection);
    connect(mConsole.get(), &ConnectionConsole::connectionEnded, this, &ConnectionConsoleDialog::onConnectionEnded,
            Qt::QueuedConnection);

    mUi->dialogBanner->titleLabel()->setText(locationTitle(tr("Connection: %1"), location));
}

void ConnectionConsoleDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!usableLocation()) {
        mUi->consoleOutput->appendHtml(tr("Invalid location..."));
        return;
    }
    // A window can be shown more than once in its life, for example after being hidden, and the
    // thread may be running from the first time.
    if (!mConsole->isRunning())
        mConsole->start(QThread::InheritPriority);
}

void ConnectionConsoleDialog::submitCommand()
{
    // Enter is ignored while an answer is outstanding. The typed text stays in the prompt and can
    // be sent later.
    if (mPending)
        return;
    echoCommand();
    const QString typed = mUi->consoleInput->text();
    // History keeps the text as typed, before keys are quoted, so a recalled line looks familiar.
    // When the buffer is full, the oldest entry drops out at the back.
    mHistory.push_front(typed);
    mHistoryIndex = 0;
    QString command = typed;
    // Turns {path:"/a", max:5} into {"path":"/a", "max":5}. A key already in quotes is left alone,
    // and so is a one-letter key such as {a:1}, because the pattern asks for two characters.
    command.replace(mKeyQuoting, QStringLiteral("\\1\"\\2\":"));
    // A console whose connection could not be made tries again for the next command.
    if (usableLocation() && !mConsole->isRunning())
        mConsole->start(QThread::InheritPriority);
    emit addRequest(command.toStdString());
    mUi->consoleInput->clear();
    // Setting this after the emit is early enough: the answers are queued and cannot run before
    // this method has returned to the event loop.
    mPending = true;
}

void ConnectionConsoleDialog::echoCommand()
{
    mUi->consoleOutput->appendHtml(QStringLiteral("<b>%1</b>").arg(mUi->consoleInput->text().toHtmlEscaped()));
}

// With c, b, a stored newest first, Up on the empty prompt shows c (index 0), further presses show
// b and a, and then it stays on a. Down walks back to c and stays there.
void ConnectionConsoleDialog::recallHistory(bool up)
{
    if (up) {
        // The cast to int makes an empty history compare against -1; the unsigned size minus one
        // would wrap to a huge number.
        if (!mUi->consoleInput->text().isEmpty() && mHistoryIndex < static_cast<int>(mHistory.size()) - 1)
            ++mHistoryIndex;
    } else if (mHistoryIndex > 0) {
        --mHistoryIndex;
    }
    if (mHistory.empty())
        return;
    mUi->consoleInput->setText(mHistory[static_cast<std::size_t>(mHistoryIndex)]);
}

// Appended as plain text, so markup in a server's answer is shown literally. Clearing mPending at
// the end opens the prompt for the next command.
void ConnectionConsoleDialog::printResult(const QString& commandName, const QString& commandParams, bool result,
                                          const QString& message, const QString& response)
{
    // One pass of arg: text that holds "%1" is not filled in again.
    mUi->consoleOutput->appendPlainText(
        QStringLiteral("Command: %1\nParams: %2\nResult: %3\nMessage: %4\n\nResponse:\n %5")
            .arg(commandName, commandParams, result ? QStringLiteral("pass") : QStringLiteral("fail"), message,
                 response));
    mPending = false;
}

void ConnectionConsoleDialog::onConnectionEnded(const QString& reason)
{
    mUi->consoleOutput->appendPlainText(QStringLiteral("Result: fail\nMessage: Connection failed: %1\n").arg(reason));
    // The thread has ended and no result will follow, so the prompt is freed here. The next
    // command starts the thread again.
    mPending = false;
}
