#pragma once

#include <QLabel>

// One line under a list of chosen items: how many there are and, once known, their
// total size.
class FilesSizeLabel final : public QLabel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FilesSizeLabel)

public:
    explicit FilesSizeLabel(QWidget* parent = nullptr);
    ~FilesSizeLabel() override;

public slots:
    void setCount(qulonglong count);
    void setSize(qulonglong bytes);

private:
    void updateText();

    qulonglong mCount = 0;
    qulonglong mSize = 0;
};
