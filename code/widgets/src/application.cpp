/*
 * Prepares the Qt application: its constructor redirects Qt's messages, applies the dark style,
 * registers the resource file, then loads fonts and throbber frames. That order matters, since
 * fonts and frames are read from ":/" resource paths. The remaining functions build icons, find
 * the main window and number names.
 */
#include "application.h"

#include "crashhandler.h"
#include "darkstyle.h"
#include "debug.h"

#include <QDir>
#include <QFontDatabase>
#include <QMainWindow>
#include <QRegularExpression>
#include <QResource>

#include <cstdio>

namespace zv {

namespace {

// The first group is greedy and runs to the last underscore before the digits: "a_1_20" splits
// into "a_1_" and "20".
const QRegularExpression nameNumberPattern(QStringLiteral("(.*_)([0-9]+)$"));

struct ThrobberSource
{
    ThrobberKind kind;
    const char* prefix;
    int frames;
};

const ThrobberSource throbberSources[] = {
    {ThrobberKind::Small, ":/zv/throbbers/small_throbber_", 8},
    {ThrobberKind::Big, ":/zv/throbbers/big_throbber_", 12},
    {ThrobberKind::BigDark, ":/zv/throbbers/big_throbber_dark_", 12},
};

// glibc's rendering of a null %s argument, without handing it a null pointer.
const char* orNull(const char* text)
{
    return text ? text : "(null)";
}

// A folder that does not exist lists no entries, so it is skipped without a warning.
void loadFonts(const QString& folder)
{
    const QDir dir(folder);
    for (const QString& entry : dir.entryList()) {
        const QString path = dir.filePath(entry);
        if (QFontDatabase::addApplicationFont(path) < 0)
            ZV_LOG_WARNING("Failed to load font %s\n", path.toLocal8Bit().constData());
    }
}

} // namespace

void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const char* pattern = nullptr;
    switch (type) {
    case QtDebugMsg: pattern = "Qt Debug: %s (%s:%u, %s)\n"; break;
    case QtWarningMsg: pattern = "Qt Warning: %s (%s:%u, %s)\n"; break;
    case QtCriticalMsg: pattern = "Qt Critical: %s (%s:%u, %s)\n"; break;
    case QtFatalMsg: pattern = "Qt Fatal: %s (%s:%u, %s)\n"; break;
    default: pattern = "Qt Info: %s (%s:%u, %s)\n"; break;
    }
    char buffer[8192];
    // Characters outside Latin-1 are lost here, and snprintf cuts the line at 8191 characters, its
    // newline included.
    const QByteArray text = message.toLatin1();
    // Qt leaves file and function null in builds without message context.
    std::snprintf(buffer, sizeof buffer, pattern, text.constData(), orNull(context.file),
                  static_cast<unsigned>(context.line), orNull(context.function));
    addTtyLine(buffer);
    std::fputs(buffer, stdout);
    // Qt aborts once the handler returns from a fatal message, so the text must be out by then.
    std::fflush(stdout);
}

QString zelvaneResourcePath(const QString& resourceDir)
{
    QString path = resourceDir;
    // "res" gives "res/zelvane.rc". An empty folder would give "/zelvane.rc", so the constructor
    // does not call this with one.
    if (!path.endsWith(QLatin1Char('/')) && !path.endsWith(QLatin1Char('\\')))
        path += QLatin1Char('/');
    return path + QStringLiteral("zelvane.rc");
}

Application::Application(int& argc, char** argv, const QString& resourceDir)
    : QApplication(argc, argv)
    , mResourceDir(resourceDir)
{
    qInstallMessageHandler(qtMessageHandler);

    auto* style = new DarkStyle; // the application takes ownership
    const QString sheet = style->styleSheet();
    setStyle(style);
    setPalette(style->standardPalette());
    setStyleSheet(sheet);

    if (!resourceDir.isEmpty()) {
        const QString path = zelvaneResourcePath(resourceDir);
        if (!QResource::registerResource(path))
            ZV_LOG_WARNING("Failed to load Zelvane QT resources from path \"%s\"\n",
                           path.toLocal8Bit().constData());
    }

    loadFonts(QStringLiteral(":/zv/fonts"));
    loadFonts(QStringLiteral(":/fonts"));

    for (const ThrobberSource& source : throbberSources) {
        ThrobberSet set;
        const QString prefix = QString::fromLatin1(source.prefix);
        set.frames.reserve(source.frames);
        // Eight small frames are small_throbber_0.png to small_throbber_7.png. A missing image
        // leaves a null pixmap in its place, so the frame count stays the same.
        for (int i = 0; i < source.frames; ++i)
            set.frames.append(QPixmap(prefix + QString::number(i) + QStringLiteral(".png")));
        set.idle = QPixmap(prefix + QStringLiteral("idle.png"));
        set.interval = 100;
        throbberSets.insert(source.kind, set);
    }
}

Application::~Application()
{
    // Null restores Qt's default handler, which then takes messages from the rest of the teardown.
    qInstallMessageHandler(nullptr);
}

// The array must hold six sizes. A size whose image is missing is skipped, so the icon may come
// back with fewer sizes or empty.
QIcon loadIcon(const QString& prefix, const int sizes[6])
{
    QIcon icon;
    for (int i = 0; i < 6; ++i) {
        const QString path = prefix + QString::number(sizes[i]) + QStringLiteral(".png");
        const QPixmap pixmap(path);
        if (pixmap.isNull()) {
            ZV_LOG_WARNING("Failed to load icon resource %s", path.toLocal8Bit().constData());
            continue;
        }
        icon.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    }
    return icon;
}

// With several main windows the first one Qt lists wins; with none the result is null.
QMainWindow* mainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<QMainWindow*>(widget))
            return window;
    }
    return nullptr;
}

QString nextName(const QString& name)
{
    if (name.isEmpty())
        return QStringLiteral("1");
    const QRegularExpressionMatch match = nameNumberPattern.match(name);
    if (match.hasMatch()) {
        bool ok = false;
        // Leading zeros are dropped, so "tab_007" becomes "tab_8". A number too large for int
        // counts as 0, so the name restarts at 1.
        int number = match.captured(2).toInt(&ok);
        if (!ok)
            number = 0;
        // Widened before adding, so 2147483647 becomes 2147483648 without overflow.
        return match.captured(1) + QString::number(static_cast<qint64>(number) + 1);
    }
    // Both "tab" and "tab_" become "tab_1".
    return name.endsWith(QLatin1Char('_')) ? name + QStringLiteral("1") : name + QStringLiteral("_1");
}

} // namespace zv
