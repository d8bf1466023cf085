#pragma once

#include <QObject>
#include <QPixmap>
#include <QTimer>
#include <QVector>

class QLabel;

namespace zv {

// A busy animation that feeds pixmaps to a label (or anything taking a QPixmap).
class Throbber final : public QObject
{
    Q_OBJECT

public:
    explicit Throbber(QObject* parent = nullptr);
    ~Throbber() override;

    void attach(QLabel* label);
    void advanceFrame();
    bool isPlaying() const { return mPlaying; }

signals:
    void signalImageChanged(QPixmap pix);

public slots:
    void play();
    void stop();

protected slots:
    void privSlotOnTimeout();

private:
    QVector<QPixmap> mFrames;
    QPixmap mIdle;
    int mInterval = 100;
    QTimer mTimer;
    int mIndex = 0;
    bool mPlaying = false;
};

} // namespace zv
