#pragma once

#include <QFont>
#include <QTreeView>

#include <array>

// The list of the tray popup. Its width is that of the columns it shows; without rows
// it says "No Transfers" in a font fitted once to its width.
class TransferTrayTreeView final : public QTreeView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransferTrayTreeView)

public:
    // The widths of columns 0-11 in the popup; the last column takes what is left.
    static constexpr std::array<int, 12> kColumnWidths {48, 100, 85, 140, 140, 222, 80, 85, 120, 60, 90, 90};

    explicit TransferTrayTreeView(QWidget* parent = nullptr);
    ~TransferTrayTreeView() override;

    QSize sizeHint() const override;
    // The font of the empty text; valid after the first paint without rows.
    const QFont& emptyTextFont() const { return mEmptyFont; }
    static QString emptyText();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool mFitFont = true;
    QFont mEmptyFont;
};
