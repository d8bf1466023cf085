#pragma once

#include "api/retirablethread.h"

#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

// The mailer's worker: runs the SMTP exchanges of queued mails one at a time, in the
// order they were added, on a thread of its own, so that no mail server ever holds
// up the GUI thread. Each outcome comes back through `ended` (queued to the owner). A
// mail can be cancelled while it waits or runs; its outcome is then Cancelled.
//
// The owner (GUI thread) makes it with new and, when it goes, calls close and retire:
// every mail is cancelled, and the thread ends and deletes itself once the exchange
// in progress has given up (within about a second).
class MailQueue final : public RetirableThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MailQueue)

public:
    using Ticket = quint64;
    enum Result : int { Delivered, Failed, Cancelled };
    struct Outcome
    {
        Result result = Failed;
        QString text; // the success or failure text; empty when cancelled
    };
    // One mail's exchange, run on the queue's thread; `cancelled` says whether to give up.
    using Exchange = std::function<Outcome(const std::function<bool()>& cancelled)>;

    MailQueue();
    ~MailQueue() override;

    // GUI thread: queues a mail (starting the thread with the first); returns the
    // mail's ticket (never 0).
    Ticket add(Exchange exchange);
    // A mail that waits is dropped, one that runs gives up; unknown tickets are ignored.
    void cancel(Ticket ticket);
    // Cancels every mail and lets the thread end.
    void close();

signals:
    // Once per mail added: on the queue's thread, or on the caller's for a mail
    // cancelled while it waited.
    void ended(quint64 ticket, int result, QString text);

protected:
    void run() override;

private:
    struct Mail
    {
        Ticket ticket = 0;
        Exchange exchange;
    };

    bool cancelled(Ticket ticket) const;

    mutable QMutex mMutex;
    QWaitCondition mAdded;
    std::deque<Mail> mWaiting; // under mMutex
    Ticket mLastTicket = 0; // under mMutex
    Ticket mRunning = 0; // under mMutex
    Ticket mCancelledRunning = 0; // under mMutex
    bool mClosed = false; // under mMutex
};
