#pragma once

#include <QDialog>

class QPlainTextEdit;
class QTreeWidget;
class QTreeWidgetItem;

// The licences of the client's components and of those the Local server reports, in
// a tree, with the text of the selected one beside it.
class SoftwareLicensesDialog final : public QDialog
{
    Q_OBJECT

public:
    // The data of a child row (first user role): where its text comes from.
    enum Source : int {
        ClientSource = 0,
        ServerSource = 1,
    };

    explicit SoftwareLicensesDialog(QWidget* parent = nullptr);
    ~SoftwareLicensesDialog() override;

    QTreeWidget* licenseTree() const { return mTree; }
    QPlainTextEdit* licenseText() const { return mText; }

private slots:
    void onCurrentItemChanged(QTreeWidgetItem* current);

private:
    QTreeWidget* mTree = nullptr;
    QPlainTextEdit* mText = nullptr;
};
