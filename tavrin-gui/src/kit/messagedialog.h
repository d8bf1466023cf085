#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>

class QDialogButtonBox;
class QLabel;
class ScrollablePropertyWidget;

// A frameless modal question or notice with Yes and No (or a single OK). The text is
// rich text written by the caller; outside text inside it must be escaped first.
class MessageDialog final : public QDialog
{
    Q_OBJECT

public:
    MessageDialog(const QString& title, const QString& text, QWidget* parent = nullptr);
    ~MessageDialog() override;

    ScrollablePropertyWidget* scrollableWidget() const { return mFrame; }
    QDialogButtonBox* buttonBox() const { return mButtons; }
    QLabel* messageLabel() const { return mMessage; }

    // One button only: Yes, relabelled "OK", is the default.
    void setOkButtonOnly();
    // A notice of work under way: No only, relabelled "Cancel"; the owner accepts the
    // dialog when the work ends.
    void setCancelButtonOnly();
    // A question with consequences (delete, exit): the banner in the alert colour and
    // the two buttons named for what they do.
    void setAlert(const QString& yesText, const QString& noText);

private:
    ScrollablePropertyWidget* mFrame = nullptr;
    QDialogButtonBox* mButtons = nullptr;
    QLabel* mMessage = nullptr;
};

// The noun for `count` items: unchanged below 2, else with "s".
QString pluralize(uint64_t count, const QString& noun);

// "<p>3 transfers will be deleted.</p><p>Continue?</p>"; the question replaces
// "Continue?" when it is not empty. `names` (plain text, see listedNames), when not
// empty, follows the count as a paragraph of its own.
QString confirmationText(int count, const QString& noun, const QString& participle,
                         const QString& question = QString(), const QString& names = QString());
