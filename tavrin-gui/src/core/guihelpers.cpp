#include "guihelpers.h"

#include "application.h"
#include "platform.h"

#include <QApplication>
#include <QGraphicsEffect>
#include <QLayout>
#include <QLocale>
#include <QMainWindow>
#include <QScreen>
#include <QTextDocument>
#include <QTextEdit>
#include <QUrl>
#include <QWidget>

#include <boost/filesystem/path.hpp>

#include <cmath>

bool is24HourClock = true;

namespace {

constexpr const char* dataFolderName = "OxbelTavrin";
constexpr const char* logsFolderName = "logs";

// The main window's central widget carries the darkening effect; the window class
// is identified by name so that this helper does not depend on the window itself.
QGraphicsEffect* darkenEffect()
{
    QMainWindow* window = zv::mainWindow();
    if (!window || !window->inherits("MainWindow") || !window->centralWidget())
        return nullptr;
    return window->centralWidget()->graphicsEffect();
}

} // namespace

std::string dataDirectory()
{
    return (boost::filesystem::path(zv::localAppDataDir()) / dataFolderName).string();
}

std::string logsDirectory()
{
    return (boost::filesystem::path(dataDirectory()) / logsFolderName).string();
}

QString userProfileFolder()
{
    return QString::fromStdString(zv::userProfileDir());
}

QString downloadsFolder()
{
    return QString::fromStdString(zv::downloadsDir());
}

void placeDialog(QWidget* dialog, QWidget* reference, const QSize& defaultSize, const QSize& preferredSize)
{
    if (!dialog)
        return;
    QScreen* screen = (reference ? reference : dialog)->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();

    activateLayouts(dialog);

    const auto valid = [](const QSize& size) { return size.width() > 0 && size.height() > 0; };
    if (valid(defaultSize))
        dialog->setGeometry(QRect(QPoint(0, 0), defaultSize));
    if (valid(preferredSize) && preferredSize.width() + 80 < area.width()
        && preferredSize.height() + 40 < area.height())
        dialog->setGeometry(QRect(QPoint(0, 0), preferredSize));

    const QPoint target = reference
        ? reference->mapToGlobal(reference->rect().center())
        : area.center();
    const QPoint own = dialog->isWindow() ? dialog->geometry().center()
                                          : dialog->mapToGlobal(dialog->rect().center());
    dialog->setGeometry(dialog->geometry().translated(target - own));

    keepInside(dialog, area, 40, 20);
}

void keepInside(QWidget* widget, const QRect& bounds, int marginX, int marginY)
{
    if (!widget)
        return;
    QRect geometry = widget->geometry();
    if (geometry.left() - marginX < bounds.left())
        geometry.moveLeft(bounds.left() + marginX);
    if (geometry.right() + marginX > bounds.right())
        geometry.moveRight(bounds.right() - marginX);
    if (geometry.top() - marginY < bounds.top())
        geometry.moveTop(bounds.top() + marginY);
    if (geometry.bottom() + marginY > bounds.bottom())
        geometry.moveBottom(bounds.bottom() - marginY);
    widget->setGeometry(geometry);
}

void activateLayouts(QWidget* widget)
{
    if (!widget)
        return;
    for (QObject* child : widget->children()) {
        if (auto* childWidget = qobject_cast<QWidget*>(child))
            activateLayouts(childWidget);
    }
    if (QLayout* layout = widget->layout())
        activateLayout(layout);
}

void activateLayout(QLayout* layout)
{
    if (!layout)
        return;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QLayout* nested = item->layout())
            activateLayout(nested);
        else
            item->invalidate();
    }
    layout->invalidate();
    layout->activate();
}

int documentHeight(QTextEdit* edit)
{
    const QTextDocument* document = edit->document();
    return static_cast<int>(std::round(document->size().height() + 2.0 * document->documentMargin()));
}

void darkenMainWindow()
{
    if (QGraphicsEffect* effect = darkenEffect())
        effect->setEnabled(true);
}

void undarkenMainWindow()
{
    QGraphicsEffect* effect = darkenEffect();
    if (!effect)
        return;
    effect->setEnabled(false);
    // Switching the effect off repaints the central widget, but a child that fills its
    // own background (the log panel's text view) keeps its darkened pixels on screen
    // until it is told to repaint itself.
    for (QWidget* child : zv::mainWindow()->centralWidget()->findChildren<QWidget*>())
        child->update();
}

// Times are shown as the user's wall-clock time, whatever form they are held in (the
// transfer records keep theirs in UTC, which is far cheaper to make and compare).
QString formatTime(const QDateTime& time)
{
    return time.toLocalTime().toString(is24HourClock ? QStringLiteral("h:mm:ss") : QStringLiteral("h:mm:ss AP"));
}

QString formatTimestamp(const QDateTime& time)
{
    const QDateTime local = time.toLocalTime();
    return QStringLiteral("%1 %2").arg(local.toString(QLocale::system().dateFormat(QLocale::ShortFormat)),
                                       formatTime(local));
}

QString fileLinkHtml(const QString& path)
{
    // A local-file URL keeps "#", "?" and "%" in folder names as part of the path
    // (parsed as URL text they would start a fragment or a query, or be decoded).
    // The path is outside text: it must not turn into markup in the label.
    const QUrl url = QUrl::fromLocalFile(path);
    return QStringLiteral("<a href=\"%1\">%2</a>")
        .arg(url.toString().toHtmlEscaped(), path.toHtmlEscaped());
}
