// The tray icon on a real X display: an Xvfb of the test's own, and a real tray
// (trayer) that starts only after the icon was made, as a desktop panel that comes up
// after the client does. The icon is taken in, the notice given while there was no
// tray shows as a balloon once there is one, and the balloon's text is legible in the
// dark style.
#include "application.h"
#include "core/statusmessage.h"
#include "locations/locationmodel.h"
#include "process.h"
#include "transfers/trayicon.h"

#include <QLabel>
#include <QPalette>
#include <QResource>
#include <QStandardPaths>
#include <QWidget>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 30000;
// Long enough for a notice to show if it were not waiting for a tray.
constexpr int kNoTrayWaitMs = 2000;

// A helper program of the test, ended with the test however the test ends, and with
// its output discarded, so that it never holds the test runner's output open. The
// shell only redirects and then becomes the program: the helper is the one process
// (a `timeout` in between would keep it as a child of its own, which outlives a
// kill of `timeout`).
bool launchHelper(zv::Process& process, const QString& program, const std::vector<std::string>& args,
                  const std::set<int>& inherit = {})
{
    const QString sh = QStandardPaths::findExecutable(QStringLiteral("sh"));
    if (program.isEmpty() || sh.isEmpty())
        return false;
    process.setEndsWithParent(true);
    std::vector<std::string> line {sh.toStdString(), "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1",
                                   program.toStdString()};
    line.insert(line.end(), args.begin(), args.end());
    return process.launchProcess(line, inherit);
}

// An X server of the test's own: Xvfb picks a free display itself and names it on a
// pipe, so that tests running at once never meet on one display.
class VirtualDisplay final
{
public:
    // The display's name (":N"), or empty when Xvfb is missing or did not start.
    std::string start()
    {
        int fds[2] = {-1, -1};
        if (::pipe(fds) != 0)
            return std::string();
        const bool launched =
            launchHelper(mProcess, QStandardPaths::findExecutable(QStringLiteral("Xvfb")),
                         {"-displayfd", std::to_string(fds[1]), "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                         {fds[1]});
        ::close(fds[1]);
        std::string number;
        if (launched) {
            pollfd ready {fds[0], POLLIN, 0};
            char c = 0;
            while (::poll(&ready, 1, kWaitMs) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
                number += c;
        }
        ::close(fds[0]);
        return number.empty() ? std::string() : ":" + number;
    }

private:
    zv::Process mProcess;
};

// The visible balloon Qt draws itself for a tray icon, or null.
QWidget* visibleBalloon()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && qstrcmp(widget->metaObject()->className(), "QBalloonTip") == 0)
            return widget;
    }
    return nullptr;
}

QStringList labelTexts(const QWidget* widget)
{
    QStringList texts;
    for (const QLabel* label : widget->findChildren<QLabel*>())
        texts << label->text();
    return texts;
}

// The contrast ratio of two colours as the web's accessibility guidelines define it:
// 1 for equal colours, 21 for black on white; body text wants at least 4.5.
double contrastRatio(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

class TrayIconTest final : public QObject
{
    Q_OBJECT

private slots:
    void iconAndWaitingNoticeComeWithALaterTray()
    {
        QVERIFY2(!QSystemTrayIcon::isSystemTrayAvailable(), "the display has a tray before the test starts one");
        // The popup's list names the Local location.
        LocationModel locations;
        QWidget window;
        TrayIcon icon(&window);
        // Shown although there is no tray yet: that is what lets a later tray take it.
        QVERIFY(icon.isVisible());

        icon.showNotification(StatusMessage(QStringLiteral("An older notice")));
        icon.showNotification(StatusMessage(QStringLiteral("'report.pdf' arrived at Local")));
        QTest::qWait(kNoTrayWaitMs);
        QVERIFY(!visibleBalloon());

        const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
        QVERIFY2(!trayer.isEmpty(), "trayer is not installed (scripts/setup installs it)");
        zv::Process tray;
        QVERIFY(launchHelper(tray, trayer,
                             {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "48",
                              "--heighttype", "pixel", "--height", "32", "--SetDockType", "true", "--expand",
                              "false"}));

        // Taken in: the icon has a place in the tray.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable() && !icon.geometry().isEmpty(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(visibleBalloon() != nullptr, kWaitMs);
        QWidget* balloon = visibleBalloon();
        const QStringList texts = labelTexts(balloon);
        QVERIFY2(texts.contains(QStringLiteral("'report.pdf' arrived at Local")), qPrintable(texts.join('|')));
        QVERIFY2(!texts.contains(QStringLiteral("An older notice")), qPrintable(texts.join('|')));
        QVERIFY(texts.contains(QStringLiteral("Tavrin")));

        // Each text is drawn on the balloon's own background colour.
        const QColor background = balloon->palette().color(QPalette::Window);
        for (const QLabel* label : balloon->findChildren<QLabel*>()) {
            if (label->text().isEmpty())
                continue;
            const QColor text = label->palette().color(label->foregroundRole());
            const double ratio = contrastRatio(text, background);
            QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("'%1': %2 on %3, contrast %4")
                                                  .arg(label->text(), text.name(), background.name())
                                                  .arg(ratio)));
        }

        // With the tray there, a notice shows at once.
        balloon->close();
        QTRY_VERIFY(!visibleBalloon());
        icon.showNotification(StatusMessage(QStringLiteral("A later notice")));
        QTRY_VERIFY_WITH_TIMEOUT(visibleBalloon() != nullptr, kWaitMs);
        QVERIFY(labelTexts(visibleBalloon()).contains(QStringLiteral("A later notice")));
    }
};

int main(int argc, char** argv)
{
    VirtualDisplay display;
    const std::string name = display.start();
    if (name.empty()) {
        std::fprintf(stderr, "Xvfb did not start (scripts/setup installs it)\n");
        return 1;
    }
    ::setenv("DISPLAY", name.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No desktop notification service: the balloon is the one Qt draws itself.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    zv::Application app(argc, argv, QString());
    const QByteArray build = qgetenv("TAVRIN_BUILD_DIR");
    // The icon's picture; a tray takes no icon without one.
    if (!QResource::registerResource(QString::fromLocal8Bit(build) + QStringLiteral("/Resources/tavrin.rc"))) {
        std::fprintf(stderr, "No resource file in %s/Resources\n", build.constData());
        return 1;
    }
    TrayIconTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "trayicon_qtest.moc"
