/*
 * Runs queued exchanges one after another on a worker thread. A mail goes in through add, which
 * starts the thread, and run takes the front one and hands its exchange a callback to cancelled,
 * which says whether to give up. The shared fields are guarded by mMutex, held neither while an
 * exchange runs nor while ended is emitted.
 */
#include "mailqueue.h"

#include <algorithm>

MailQueue::MailQueue() = default;

MailQueue::~MailQueue()
{
    // Owners close and retire it; one destroyed in place waits for the exchange to give up.
    if (!hasEnded()) {
        close();
        wait();
    }
}

MailQueue::Ticket MailQueue::add(Exchange exchange)
{
    Ticket ticket;
    {
        QMutexLocker lock(&mMutex);
        ticket = ++mLastTicket;
        mWaiting.push_back(Mail {ticket, std::move(exchange)});
        mAdded.wakeAll();
    }
    // Started with the first mail; it then waits for the next one until closed.
    if (!isRunning())
        start(QThread::LowPriority);
    return ticket;
}

void MailQueue::cancel(Ticket ticket)
{
    Ticket dropped = 0;
    {
        QMutexLocker lock(&mMutex);
        if (mRunning == ticket) {
            mCancelledRunning = ticket;
            return;
        }
        const auto it = std::find_if(mWaiting.begin(), mWaiting.end(),
                                     [ticket](const Mail& mail) { return mail.ticket == ticket; });
        if (it == mWaiting.end())
            return;
        mWaiting.erase(it);
        dropped = ticket;
    }
    // Emitted after unlocking, since a directly connected slot may call back into the queue and
    // the mutex is not recursive.
    emit ended(dropped, Cancelled, QString());
}

void MailQueue::close()
{
    QMutexLocker lock(&mMutex);
    mClosed = true;
    mCancelledRunning = mRunning;
    mWaiting.clear();
    mAdded.wakeAll();
}

bool MailQueue::cancelled(Ticket ticket) const
{
    QMutexLocker lock(&mMutex);
    return mClosed || mCancelledRunning == ticket;
}

void MailQueue::run()
{
    for (;;) {
        Mail mail;
        {
            QMutexLocker lock(&mMutex);
            while (mWaiting.empty() && !mClosed)
                mAdded.wait(&mMutex);
            if (mClosed)
                return;
            mail = std::move(mWaiting.front());
            mWaiting.pop_front();
            // Set under the same lock as the removal, so cancel finds the mail either waiting or
            // running.
            mRunning = mail.ticket;
        }
        const Ticket ticket = mail.ticket;
        Outcome outcome = mail.exchange([this, ticket] { return cancelled(ticket); });
        // A cancel that comes late still wins over the exchange's own outcome.
        if (cancelled(ticket))
            outcome = Outcome {Cancelled, QString()};
        {
            QMutexLocker lock(&mMutex);
            mRunning = 0;
        }
        emit ended(ticket, outcome.result, outcome.text);
    }
}
