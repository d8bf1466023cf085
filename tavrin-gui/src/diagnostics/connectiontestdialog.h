#pragma once

#include "core/location.h"
#include "core/statusmessage.h"

#include <QDialog>

class QLabel;
class QPushButton;

// The modal dialog of a location's connection test. This version names the location
// it would test and offers Close; the staged tests themselves come with the
// diagnostics. It works on its own copy of the location.
class ConnectionTestDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit ConnectionTestDialog(QWidget* parent);
    ~ConnectionTestDialog() override;

    // "Testing <name> (<address>)"; enables the run button.
    void setLocation(const Location& location);
    const Location& location() const { return mLocation; }
    QString title() const;

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

private:
    Location mLocation;
    QLabel* mTitle = nullptr;
    QPushButton* mRun = nullptr;
};
