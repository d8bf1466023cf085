#pragma once

#include "core/mainpanel.h"

#include <QWidget>

class QCheckBox;
class QUrl;
class TextBrowserWidget;

// The WELCOME panel: "Getting Started" and "Quick Links" in two columns, and the box
// that decides whether the client opens on this panel. The page carries out some of
// its links itself and passes the others on as signals.
class WelcomePage final : public QWidget
{
    Q_OBJECT

public:
    explicit WelcomePage(QWidget* parent = nullptr);
    ~WelcomePage() override;

    void restoreState();
    void saveState() const;

    QCheckBox* showWelcomePage() const { return mShowWelcomePage; }

signals:
    void showPanel(MainPanel::Panel panel);
    void showAbout();
    void showApplicationSettings();
    void requestDownloadLink();

private slots:
    void onAnchorClicked(const QUrl& url);

private:
    TextBrowserWidget* mColumn1 = nullptr;
    TextBrowserWidget* mColumn2 = nullptr;
    QCheckBox* mShowWelcomePage = nullptr;
};
