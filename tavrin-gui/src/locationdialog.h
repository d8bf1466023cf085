#pragma once

#include "location.h"

#include <QDialog>

// The editor of one location.
//
// Minimal for now: it shows the location's name and hands back its copy unchanged
// when accepted. The full form (fields, validators, test, console and e-mail links)
// replaces this body without changing the interface.
class LocationDialog final : public QDialog
{
    Q_OBJECT

public:
    enum Mode
    {
        EditMode = 0,
        CredentialsMode = 1
    };

    LocationDialog(const Location& location, const QString& currentName, int mode, QWidget* parent);
    ~LocationDialog() override;

    // Runs the dialog modally; when accepted, `result` receives the edited copy.
    // Returns 1 when accepted, 0 otherwise.
    static int run(const Location& location, const QString& currentName, Location& result, int mode,
                   QWidget* parent);

private:
    Location mLocation;
};
