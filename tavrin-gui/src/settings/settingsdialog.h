#pragma once

#include "core/statusmessage.h"

#include <QDialog>

// The settings dialog. This version holds no settings of its own yet: it only shows
// that they are to come, and reports nothing.
class SettingsDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit SettingsDialog(QWidget* parent);
    ~SettingsDialog() override;

    // Runs the dialog modally over `parent`, opened at `section` (0 the first, 4 the
    // e-mail section); returns its result. The caller darkens the main window.
    static int run(QWidget* parent, int section);

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);
};
