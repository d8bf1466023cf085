#pragma once

// Answers the modal dialogs a call opens, one step per dialog, in order. Each step
// names the dialog class it expects and acts on the dialog (fills fields, clicks,
// accepts). A dialog of another class, or one that stays unanswered for long, is
// rejected and recorded as an error so that a broken flow fails instead of hanging.

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>
#include <utility>

class ModalScript final
{
public:
    using Step = std::function<void(QDialog*)>;

    ModalScript()
    {
        mTimer.setInterval(10);
        QObject::connect(&mTimer, &QTimer::timeout, [this] { poll(); });
        mTimer.start();
    }

    ModalScript& then(const char* className, Step step)
    {
        mSteps.emplace_back(QString::fromLatin1(className), std::move(step));
        return *this;
    }

    bool done() const { return mSteps.empty() && errors.isEmpty(); }
    QStringList shown;
    QStringList errors;

private:
    void poll()
    {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || dialog == mLast) {
            mWaiting.invalidate();
            return;
        }
        const QString name = QString::fromLatin1(dialog->metaObject()->className());
        if (mSteps.empty() || mSteps.front().first != name) {
            if (!mWaiting.isValid()) {
                mWaiting.start();
                return;
            }
            if (mWaiting.elapsed() < 3000)
                return;
            errors.append(QStringLiteral("unexpected ") + name);
            mWaiting.invalidate();
            dialog->reject();
            return;
        }
        const Step step = mSteps.front().second;
        mSteps.pop_front();
        shown.append(name);
        mWaiting.invalidate();
        // A dialog that comes back after a hidden round is a new step.
        mLast = nullptr;
        step(dialog);
        if (dialog->isVisible())
            mLast = dialog;
        else
            mLast = nullptr;
    }

    QTimer mTimer;
    QElapsedTimer mWaiting;
    std::deque<std::pair<QString, Step>> mSteps;
    QDialog* mLast = nullptr;
};
