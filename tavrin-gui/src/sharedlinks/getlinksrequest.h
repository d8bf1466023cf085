#pragma once

#include "api/asyncapirequest.h"
#include "core/sharedlinkinfo.h"

#include <QObject>
#include <QString>

// Lists the download links of one server, each with the size of its manifest, in one
// pass as superuser (a superuser sees every user's links).
//
// Thread contract: made, started, stopped and deleted on the GUI thread; the body
// runs on the request thread and hands its list over once through linksAvailable,
// after which it no longer touches it. `finished` comes on the GUI thread after the
// thread has ended, so a slot of it may shut the request down and delete it.
class GetLinksRequest final : public AsyncAPIRequest
{
    Q_OBJECT

public:
    GetLinksRequest(IdType requestId, std::string host, int port, LoginCredentials credentials);
    ~GetLinksRequest() override;

    const IdType requestId;

signals:
    void finished(IdType requestId);
    // At most once per run: the links with the host name to build their URLs from,
    // or an error (then hostName is empty and links null).
    void linksAvailable(IdType requestId, QString hostName, SharedLinksRef links, QString error);

protected:
    void runRequest(zv::tavrin::API& api) override;

private:
    // False when the run was asked to stop meanwhile.
    bool readLinks(zv::tavrin::API& api, const zv::JsonNode& tokens, std::vector<SharedLinkInfo>& links);
};
