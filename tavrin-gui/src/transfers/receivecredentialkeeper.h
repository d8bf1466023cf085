#pragma once

#include "core/location.h"
#include "core/monitor.h"
#include "core/singleton.h"

#include <QObject>

#include <chrono>
#include <map>
#include <string>
#include <vector>

class QSettings;
class RevokeCredentialRequest;

// Decides how long the receive credentials of the transfers this client started live.
// It keeps, per transfer, where it was sent from, its id, where it goes to and the
// name of the credential the receiving location issued for it (never the secret).
// Once the sending server's list shows the transfer ended (complete, error, cancelled)
// or no longer holds it (deleted), the credential is revoked on the receiving
// location, off the GUI thread; one that cannot be revoked yet is tried again later.
// What it keeps outlives a restart of the client in the settings, so that a transfer
// that ends while the client is away still has its credential revoked. A credential
// that is never used ends on its receiving server by itself.
//
// Lives in the GUI thread. The application object makes the one instance after the
// transfers monitor and the location model.
class ReceiveCredentialKeeper final : public QObject, public Singleton<ReceiveCredentialKeeper>
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ReceiveCredentialKeeper)

public:
    struct Entry {
        Location::ID sendId;
        std::string transferId;
        Location::ID recvId;
        std::string credentialName;
        // The sending server has listed the transfer since it was kept: only then does
        // its absence from a list mean that it was deleted. Set for entries of an
        // earlier run.
        bool listed = false;
    };

    // Most credentials kept at once; past it the oldest is let go of (it still ends on
    // its server when idle).
    static constexpr std::size_t kMaxKept = 10000;
    // How long a receiving location that could not be reached waits before the next try.
    static constexpr std::chrono::seconds kRetryInterval{30};

    ReceiveCredentialKeeper();
    // Lets go of the revoke threads without waiting for them.
    ~ReceiveCredentialKeeper() override;

    // A started transfer and the name of its credential; saved at once.
    void keep(const Location::ID& sendId, const std::string& transferId, const Location::ID& recvId,
              const std::string& credentialName);
    std::vector<Entry> entries() const;

    void load(QSettings& settings);
    void save(QSettings& settings) const;

public slots:
    // One poll of a sending server: the transfers it lists, in full.
    void onServerListed(monitor::MonitorId id, const monitor::TransfersRef& transfers);

signals:
    // A credential the receiving server has taken back; for whoever watches.
    void credentialRevoked(std::string credentialName);

private:
    using Clock = std::chrono::steady_clock;
    struct Kept {
        Entry entry;
        bool ended = false;
    };

    // Marks the kept transfers of server `id` that `transfers` shows ended, and those
    // whose sending location is gone.
    bool markEnded(monitor::MonitorId id, const std::vector<monitor::Transfer>& transfers);
    // Starts one revoke thread per receiving location that has ended credentials and
    // none running; drops the credentials of locations that no longer exist.
    void revokeEnded();
    void onRevokeFinished(RevokeCredentialRequest* request, const Location::ID& recvId);
    void saveNow() const;

    // In the order kept.
    std::vector<Kept> mKept;
    // One revoke thread at a time per receiving location.
    std::map<Location::ID, RevokeCredentialRequest*> mRevoking;
    std::map<Location::ID, Clock::time_point> mRetryAfter;
};
