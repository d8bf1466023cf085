#pragma once

#include "core/location.h"

#include <QDialog>

class QPlainTextEdit;

// The connection console window of one location: a frameless window on its own copy
// of the location that deletes itself when closed. This version shows whether the
// location can be used; sending raw requests comes with the diagnostics.
class ConnectionConsoleDialog final : public QDialog
{
    Q_OBJECT

public:
    ConnectionConsoleDialog(const Location& location, QWidget* parent, Qt::WindowFlags flags);
    ~ConnectionConsoleDialog() override;

    const Location& location() const { return mLocation; }
    QString transcript() const;

private:
    Location mLocation;
    QPlainTextEdit* mOutput = nullptr;
};
