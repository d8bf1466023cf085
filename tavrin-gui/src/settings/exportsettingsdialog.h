#pragma once

#include <QDialog>

class QCheckBox;
class QLineEdit;

// The modal dialog that asks for the folder of an export and whether passwords go
// with it.
//
// Minimal for now: a folder field, the password box and OK/Cancel. The full dialog
// (banner, folder chooser) replaces this body without changing the interface.
class ExportSettingsDialog final : public QDialog
{
    Q_OBJECT

public:
    ExportSettingsDialog(QWidget* parent, const QString& bannerTitle, const QString& initialFolder);
    ~ExportSettingsDialog() override;

    QString folder() const;
    // Whether the box "Include passwords (recommended: off)" is ticked.
    bool includePasswords() const;

private:
    QLineEdit* mFolder = nullptr;
    QCheckBox* mIncludePasswords = nullptr;
};
