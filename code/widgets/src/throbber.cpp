/*
 * Plays a looping picture animation for any number of labels. The constructor copies the frames,
 * idle picture and interval from the Application, and a repeating timer then steps one shared
 * frame index. Each step is sent out as a signal that attached labels take as their pixmap, so
 * they all show the same frame.
 */
#include "throbber.h"

#include "application.h"

#include <QLabel>

namespace zv {

Throbber::Throbber(QObject* parent)
    : QObject(parent)
{
    // Without a zv::Application (a bare QApplication in a tool or test) there are no
    // pictures; the throbber then shows null pixmaps instead of failing.
    if (auto* app = qobject_cast<Application*>(QCoreApplication::instance())) {
        // constFind does not insert, so a missing kind leaves the map as it was and the members at
        // their initial values.
        const auto it = app->throbberSets.constFind(ThrobberKind::BigDark);
        if (it != app->throbberSets.constEnd()) {
            mFrames = it->frames;
            mIdle = it->idle;
            mInterval = it->interval;
        }
    }
    mTimer.setInterval(mInterval);
    mTimer.setSingleShot(false);
    connect(&mTimer, &QTimer::timeout, this, &Throbber::privSlotOnTimeout);
}

Throbber::~Throbber() = default;

void Throbber::attach(QLabel* label)
{
    connect(this, &Throbber::signalImageChanged, label, &QLabel::setPixmap);
    // The signal reports only changes, so a new label is given the current picture at once. The
    // index test also covers an empty frame list, where the label gets the idle picture.
    if (mPlaying && mIndex < mFrames.size())
        label->setPixmap(mFrames.at(mIndex));
    else
        label->setPixmap(mIdle);
}

void Throbber::advanceFrame()
{
    if (mFrames.isEmpty())
        return;
    // Wraps to the start: with 8 frames, index 7 is followed by 0. The empty check above also
    // keeps this from dividing by zero.
    mIndex = (mIndex + 1) % mFrames.size();
    emit signalImageChanged(mFrames.at(mIndex));
}

void Throbber::play()
{
    if (mPlaying)
        return;
    mPlaying = true;
    // Shows a frame right away instead of after the first interval. stop() leaves the index alone,
    // so playing again goes on from the frame after the last one shown.
    advanceFrame();
    mTimer.start();
}

void Throbber::stop()
{
    if (!mPlaying)
        return;
    mPlaying = false;
    mTimer.stop();
    emit signalImageChanged(mIdle);
}

void Throbber::privSlotOnTimeout()
{
    if (mPlaying)
        advanceFrame();
}

} // namespace zv
