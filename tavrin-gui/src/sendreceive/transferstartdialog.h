#pragma once

#include "core/location.h"
#include "core/symlinkoptions.h"
#include "transferstart/filesdata.h"

#include <QDialog>
#include <QList>

class DialogBanner;
class FilesModel;
class FilesModelSizeRequest;
class FilesSizeLabel;
class FilesTreeView;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

// The "Transfer Preview" between a drop and the start of a transfer: the items about
// to be sent with their count and total size (folder sizes are measured on the sending
// server while the dialog is open), removable with Delete; how symbolic links are
// handled, optionally as the sending location's default; and whether later drops
// start without this dialog. Ends with Start (1), "Add more files" (AddMoreFiles) or
// Cancel (0); after Start the caller reads mStartImmediately, mSymlinkOptions and
// mRememberSymlinkOptions.
class TransferStartDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransferStartDialog)

public:
    enum Result { AddMoreFiles = 2 };

    TransferStartDialog(const Location& sender, const Location& receiver, const QList<FilesData>& items,
                        zv::tavrin::CopyLinksFlags symlinkOptions, QWidget* parent);
    // Stops the size thread before the list it reports to goes.
    ~TransferStartDialog() override;

    // The items that no listed folder holds, in row order.
    QList<FilesData> files() const;

    FilesTreeView* treeView() const { return mTreeView; }
    FilesSizeLabel* sizeCountLabel() const { return mSizeCountLabel; }
    QComboBox* symlinkOptionsBox() const { return mSymlinkOptionsBox; }
    QCheckBox* rememberSymlinkSetting() const { return mRememberSymlinkSetting; }
    QCheckBox* startTransfersImmediately() const { return mStartTransfersImmediately; }
    QPushButton* addFilesButton() const { return mAddFilesButton; }
    QPushButton* cancelButton() const { return mCancelButton; }
    QPushButton* startTransferButton() const { return mStartTransferButton; }
    DialogBanner* dialogBanner() const { return mBanner; }

    bool mStartImmediately = false;
    zv::tavrin::CopyLinksFlags mSymlinkOptions = 1;
    int mInitialSymlinkIndex = 0;
    bool mRememberSymlinkOptions = false;

public slots:
    void accept() override;

private:
    void buildForm();
    QWidget* buildButtons();
    void fillSymlinkOptions();

    FilesModel* mModel = nullptr;
    FilesModelSizeRequest* mSizeRequest = nullptr;

    DialogBanner* mBanner = nullptr;
    QLabel* mFromToLabel = nullptr;
    FilesSizeLabel* mSizeCountLabel = nullptr;
    FilesTreeView* mTreeView = nullptr;
    QComboBox* mSymlinkOptionsBox = nullptr;
    QCheckBox* mRememberSymlinkSetting = nullptr;
    QCheckBox* mStartTransfersImmediately = nullptr;
    QPushButton* mAddFilesButton = nullptr;
    QPushButton* mCancelButton = nullptr;
    QPushButton* mStartTransferButton = nullptr;
};
