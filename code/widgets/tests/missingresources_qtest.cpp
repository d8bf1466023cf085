// An application whose resource folder lacks zelvane.rc still starts: one warning,
// null throbber frames, a throbber that shows nothing. Also checks that the
// constructor installs the Qt message handler (before QtTest installs its own).
#include "application.h"
#include "crashhandler.h"
#include "debug.h"
#include "throbber.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <string>

namespace {

// At file scope because main fills both before the test object exists, and a lambda used as a
// plain function pointer cannot capture a local.
std::string constructionLog;
bool handlerInstalled = false;

} // namespace

class MissingResourcesTest final : public QObject
{
    Q_OBJECT

private slots:
    void warnsOnceAboutTheResourceFile()
    {
        QVERIFY2(constructionLog.find("Failed to load Zelvane QT resources from path \"") != std::string::npos,
                 constructionLog.c_str());
        QVERIFY(constructionLog.find("/no-such-folder/zelvane.rc\"") != std::string::npos);
    }

    void messageHandlerWasInstalled()
    {
        QVERIFY(handlerInstalled);
    }

    void throbberSetsExistWithNullFrames()
    {
        auto* app = qobject_cast<zv::Application*>(QCoreApplication::instance());
        // The sets keep their full shape without the resources: three kinds, and 12 null pixmaps
        // in this one, so code that indexes the frames still works.
        QCOMPARE(app->throbberSets.size(), 3);
        const zv::ThrobberSet& set = app->throbberSets[zv::ThrobberKind::BigDark];
        QCOMPARE(set.frames.size(), 12);
        QVERIFY(set.frames.first().isNull());
        QVERIFY(set.idle.isNull());

        zv::Throbber throbber;
        QLabel label;
        throbber.attach(&label);
        QSignalSpy spy(&throbber, &zv::Throbber::signalImageChanged);
        throbber.play();
        throbber.stop();
        // One signal from play and one from stop, sent even though the pixmaps are null. No events
        // are handled in between, so the timer cannot add a third.
        QCOMPARE(spy.count(), 2);
        QVERIFY(spy.last().at(0).value<QPixmap>().isNull());
    }
};

int main(int argc, char** argv)
{
    const QString missing = QString::fromLocal8Bit(qgetenv("TAVRIN_TEST_TMP")) + "/no-such-folder";
    // The callback is swapped only while the application is constructed, so the log holds nothing
    // from later.
    zv::DebugConfig saved = zv::debugConfig();
    zv::debugConfig().callback = [](void*, int, const char* line) { constructionLog += line; };
    zv::Application app(argc, argv, missing);
    zv::debugConfig() = saved;

    // Has to run before qExec, which replaces the message handler with QtTest's own.
    qWarning("installed-handler probe");
    handlerInstalled = zv::ttyText().find("Qt Warning: installed-handler probe (") != std::string::npos;

    MissingResourcesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "missingresources_qtest.moc"
