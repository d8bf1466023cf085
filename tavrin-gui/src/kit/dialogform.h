#pragma once

#include <QString>

class QDialog;
class QDialogButtonBox;
class QWidget;
class ScrollablePropertyWidget;

// The shared build of the message dialogs: a frame with the content section in its
// scroll area and a shaded button row below, laid out directly in the dialog.
class DialogForm final
{
public:
    // Builds the frame on `dialog` around `section`; returns the frame.
    static ScrollablePropertyWidget* assemble(QDialog* dialog, const QString& title, QWidget* section,
                                              QWidget* buttonsGroup);
    // The shaded row holding `buttons` on the right.
    static QWidget* buttonRow(QWidget* parent, QDialogButtonBox* buttons);
};
