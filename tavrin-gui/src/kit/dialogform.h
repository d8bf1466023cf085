#pragma once

#include <QMargins>
#include <QString>

class QDialog;
class QDialogButtonBox;
class QLabel;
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

    // The parts of the client's long forms (location and settings dialogs): a section's
    // banner with its title, a field's label, and a label holding one link.
    static QWidget* sectionBanner(const QString& objectName, const QString& titleName, const QString& title,
                                  const QMargins& margins, QWidget* parent);
    static QLabel* fieldLabel(const QString& objectName, const QString& text, QWidget* parent);
    static QLabel* linkLabel(const QString& objectName, const QString& href, const QString& text, QWidget* parent);
};
