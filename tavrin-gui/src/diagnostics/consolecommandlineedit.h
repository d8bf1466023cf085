#pragma once

#include <QLineEdit>

// The console's prompt: the Up and Down keys walk the command history instead of
// reaching the line edit.
class ConsoleCommandLineEdit final : public QLineEdit
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConsoleCommandLineEdit)

public:
    // `parent` is required.
    explicit ConsoleCommandLineEdit(QWidget* parent);
    ~ConsoleCommandLineEdit() override;

signals:
    // Up (true) or Down (false) was pressed.
    void moveHistory(bool up);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
