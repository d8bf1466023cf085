#pragma once

#include <QDialog>

class QLabel;
class QToolButton;

// The About box: version, revision and build time, a link to the documentation and
// support page and one to the software licences, on a rounded panel that floats on a
// transparent window.
class AboutDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit AboutDialog(QWidget* parent = nullptr);
    ~AboutDialog() override;

    // Set when the user asked for the licences; showAboutDialog clears it.
    bool showLicenses() const { return mShowLicenses; }
    void clearShowLicenses() { mShowLicenses = false; }

private:
    bool mShowLicenses = false;
};

// Runs the About box, and the licences dialog each time the user asks for it, with
// the main window darkened.
void showAboutDialog(QWidget* parent);
