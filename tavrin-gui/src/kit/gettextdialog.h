#pragma once

#include <QDialog>
#include <QString>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class ScrollablePropertyWidget;

// A frameless modal dialog asking for one line of text.
class GetTextDialog final : public QDialog
{
    Q_OBJECT

public:
    GetTextDialog(const QString& title, const QString& labelText, QWidget* parent = nullptr);
    ~GetTextDialog() override;

    // The text as typed (not trimmed).
    QString text() const;

    ScrollablePropertyWidget* scrollableWidget() const { return mFrame; }
    QDialogButtonBox* buttonBox() const { return mButtons; }
    QLineEdit* lineEdit() const { return mTextEdit; }

private slots:
    // OK follows whether the line edit holds acceptable input.
    void updateOkButton();

private:
    ScrollablePropertyWidget* mFrame = nullptr;
    QDialogButtonBox* mButtons = nullptr;
    QLineEdit* mTextEdit = nullptr;
};
