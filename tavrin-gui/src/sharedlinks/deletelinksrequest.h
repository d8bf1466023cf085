#pragma once

#include "api/asyncapirequest.h"
#include "core/sharedlinkinfo.h"

#include <QObject>

#include <string>
#include <vector>

// Deletes download links on one server, one after another, in one pass as superuser.
// A token the server refuses is skipped; the rest go on.
//
// Thread contract: the owner fills `tokens` on the GUI thread before starting it; the
// body reads them on the request thread and reports each deletion through
// linkRemoved. `finished` comes on the GUI thread after the thread has ended.
class DeleteLinksRequest final : public AsyncAPIRequest
{
    Q_OBJECT

public:
    DeleteLinksRequest(IdType requestId, std::string host, int port, LoginCredentials credentials);
    ~DeleteLinksRequest() override;

    const IdType requestId;
    // The tokens to delete, as the server listed them (a stand-in for a token the
    // server no longer knows in plain is deleted all the same).
    std::vector<std::string> tokens;

signals:
    void finished(IdType requestId);
    void linkRemoved(IdType requestId, std::string token);

protected:
    void runRequest(zv::tavrin::API& api) override;
};
