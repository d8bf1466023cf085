#pragma once

#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <QMap>
#include <QPixmap>
#include <QString>
#include <QVector>

// QMainWindow is complete here so that callers can pass mainWindow() as a QWidget*.
namespace zv {

enum class ThrobberKind : int {
    Small = 0,
    Big = 1,
    BigDark = 2,
};

struct ThrobberSet
{
    QVector<QPixmap> frames;
    QPixmap idle;
    int interval = 100; // milliseconds
};

// The QApplication base of the client: installs the Qt message handler, the dark
// style, the library's resources and fonts, and loads the throbber animations.
class Application : public QApplication
{
    Q_OBJECT

public:
    Application(int& argc, char** argv, const QString& resourceDir);
    ~Application() override;

    const QString& resourceDir() const { return mResourceDir; }

    // Every kind is present once the constructor has run.
    QMap<ThrobberKind, ThrobberSet> throbberSets;

protected:
    QString mResourceDir;
};

// Writes Qt's own messages to the crash report's recent lines and standard output.
void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// The path of the library's resource file inside `resourceDir`.
QString zelvaneResourcePath(const QString& resourceDir);

// An icon of six pictures named prefix + size + ".png"; missing ones are skipped.
QIcon loadIcon(const QString& prefix, const int sizes[6]);

// The first top-level QMainWindow of the application, or null.
QMainWindow* mainWindow();

// The next name in a numbering: "Server" -> "Server_1", "Server_9" -> "Server_10".
QString nextName(const QString& name);

} // namespace zv
