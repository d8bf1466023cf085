#pragma once
// For the send and receive page tests: the page as the main window shows it, each
// side on a location named in the settings store.

#include "sendreceive/sendreceivewidget.h"

#include <QSettings>
#include <QString>
#include <QtTest>

#include <memory>

// The page with its left side on `left` and its right side on `right` (location
// names), shown at 1400 x 800; null when it was not exposed. The settings store is
// cleared first.
inline std::unique_ptr<SendReceiveWidget> openSendReceivePage(const QString& left, const QString& right)
{
    QSettings settings;
    settings.remove(QString());
    settings.setValue(QStringLiteral("left.sendReceivePanel/currentLocation"), left);
    settings.setValue(QStringLiteral("right.sendReceivePanel/currentLocation"), right);
    auto page = std::make_unique<SendReceiveWidget>();
    page->createLayout();
    page->connectSignals();
    page->restoreState();
    page->resize(1400, 800);
    page->show();
    if (!QTest::qWaitForWindowExposed(page.get()))
        return nullptr;
    return page;
}
