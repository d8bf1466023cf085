#pragma once

#include "core/location.h"

#include <QDialog>

#include <memory>

class MultiState;

// The editor of one location: name, host, API control port, login, the Local
// location's bandwidth limits, the symbolic-link option and the notification
// recipients. From it the user can also test the connection, open a console and set
// up e-mail. The dialog works on its own copy of the location; the caller gets the
// edited copy only when the user accepted.
class LocationDialog final : public QDialog
{
    Q_OBJECT

public:
    enum Mode
    {
        EditMode = 0,
        // A location made from a connect URL that still needs a user name and password.
        CredentialsMode = 1
    };

    // `currentName` is the name the location may keep although the list holds it
    // (the edited location's own name; empty for a new location).
    LocationDialog(const Location& location, const QString& currentName, int mode, QWidget* parent);
    ~LocationDialog() override;

    // Runs the dialog modally, with its test, e-mail set-up and console requests;
    // when accepted, `result` receives the edited copy. Returns 1 when accepted, 0
    // otherwise.
    static int run(const Location& location, const QString& currentName, Location& result, int mode,
                   QWidget* parent);

    // Writes the form into `target`. Only the record changes: the Local server hears
    // of the bandwidth limits when the accepted record is applied to the list
    // (LocationModel::editLocation), so that a test or console probe made from the
    // form never touches it.
    void saveFields(Location& target) const;
    // Fills the form from the dialog's copy of the location.
    void resetFields();
    // The recipient editor when e-mail is configured, otherwise the page that says so.
    void updateNotificationsPage();
    void runTest();
    void openConsole();

    const Location& location() const { return mLocation; }

private:
    struct Form;

    bool isLocal() const;
    // Runs every shown field's validator again; fields the form hides for this
    // location never hold the OK button back.
    void refreshStates();

    std::unique_ptr<Form> mUi;
    MultiState* mStates = nullptr;
    Location mLocation;
    int mSymlinkIndex = 0;
    bool mTestRequested = false;
    bool mEmailSetupRequested = false;
    bool mConsoleRequested = false;
};
