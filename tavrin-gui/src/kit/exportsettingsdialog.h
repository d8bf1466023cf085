#pragma once

#include <QDialog>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QToolButton;

// Asks for the folder of an export and whether passwords go with it. Exports nothing
// itself: the caller reads folder() and the "includePasswords" box after exec()
// returned 1. OK is enabled only once a folder is chosen. The password choice is
// remembered for the rest of the run, for every caller.
class ExportSettingsDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExportSettingsDialog)

public:
    // `parent` is required.
    ExportSettingsDialog(QWidget* parent, const QString& bannerTitle, const QString& initialFolder);
    ~ExportSettingsDialog() override;

    QString folder() const { return mFolder; }
    // Takes the folder as if it had been chosen.
    void setFolder(const QString& folder);
    // Whether the box "Include passwords (recommended: off)" is ticked.
    bool includePasswords() const;

public slots:
    void chooseFolder();

private:
    void updateExportMessage();

    static bool sIncludePasswords;

    QString mFolder;
    QToolButton* mChooseFolderButton = nullptr;
    QLabel* mExportMessage = nullptr;
    QCheckBox* mIncludePasswords = nullptr;
    QDialogButtonBox* mButtons = nullptr;
};
