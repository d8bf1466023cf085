#include "transfertestobjects.h"

#include "api.h"

#include <exception>

TransferTestObjects::TransferTestObjects(zv::tavrin::API& api)
    : mApi(api)
{
}

TransferTestObjects::~TransferTestObjects()
{
    removeAll();
}

void TransferTestObjects::removeAll() noexcept
{
    try {
        // A running transfer holds its manifest and destination: it goes first.
        if (!transferId.empty()) {
            mApi.suspendTransfer(transferId);
            mApi.deleteTransfer(transferId);
        }
        if (!manifestId.empty())
            mApi.deleteManifest(manifestId);
        if (!destinationId.empty())
            mApi.deleteDestination(destinationId);
    } catch (const std::exception&) {
        // The connection broke: nothing more can be removed through it.
    }
    transferId.clear();
    manifestId.clear();
    destinationId.clear();
}
