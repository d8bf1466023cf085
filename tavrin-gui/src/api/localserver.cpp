#include "localserver.h"

#include "apierror.h"
#include "application.h"
#include "core/guihelpers.h"
#include "debug.h"
#include "jsonnode.h"
#include "kit/dialogbanner.h"
#include "kit/messagedialog.h"
#include "kit/scrollablepropertywidget.h"
#include "platform.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QMainWindow>
#include <QPushButton>
#include <QTimerEvent>

namespace {
constexpr int kLivenessIntervalMs = 10000;
constexpr double kDefaultRateKbps = 50000.0;
} // namespace

LocalServer::LocalServer(zv::NetSocket& connection)
    : mApi(std::make_shared<zv::tavrin::API>())
    , mIncomingRate(kDefaultRateKbps)
    , mOutgoingRate(kDefaultRateKbps)
{
    // The peer is 127.0.0.1: the connection stays plain TCP and needs no host name.
    mApi->establishSecurity(connection, std::string());
    mApi->superuser();
    readServerInfo();
    // Without them the Local location cannot be reached: the server is not usable.
    if (mServerId.empty() || mApiControlPort == 0)
        throw zv::tavrin::APIError("The Local server did not report its server id and API port.");
    readLicenses();
    ZV_LOG_INFO("Local server %s ready, API port %u.", mServerId.c_str(),
                static_cast<unsigned int>(mApiControlPort));
    mTimerId = startTimer(kLivenessIntervalMs, Qt::CoarseTimer);
}

LocalServer::~LocalServer()
{
    if (mTimerId)
        killTimer(mTimerId);
    if (mApi) {
        try {
            mApi->terminate();
        } catch (const zv::tavrin::APIError&) {
            // The server is gone already; the process wait in main deals with it.
        }
    }
}

void LocalServer::readServerInfo()
{
    ApiResponse response;
    if (!mApi->getServerInfo(&response))
        return;
    const zv::JsonNode& info = response.result;
    info.get("serverId", mServerId);
    info.get("apiControlPort", mApiControlPort);
    info.get("apiVersion", mApiVersion);
    if (const zv::JsonNode* receiver = info.find("receiver"))
        receiver->get("socketRecvBufferSize", mSocketRecvBufferSize);
    const zv::JsonNode* user = info.find("user");
    if (!user)
        return;
    bool authed = false;
    if (!user->get("authed", authed) || !authed)
        return;
    std::string userName;
    std::string key;
    if (user->get("userName", userName) && user->get("localAuthKey", key)) {
        mLogin = LoginCredentials(LoginCredentials::UserPassword, userName, std::string(),
                                  PrivateString::fromStdString(key));
    }
    zv::secureWipe(key);
}

void LocalServer::readLicenses()
{
    ApiResponse response;
    if (!mApi->getThirdPartyLicenses(&response))
        return;
    mLicenses.clear();
    // A "licenses" value that is not an object is logged by the tree and leaves the
    // map empty.
    zv::JsonNode::StringMap licenses;
    response.result.get("licenses", licenses);
    mLicenses.insert(licenses.begin(), licenses.end());
}

void LocalServer::setAutoBandwidth(bool on)
{
    if (!mApi)
        return;
    const bool limitsActive = !on;
    mApi->updateBandwidthLimits(&limitsActive, nullptr, &limitsActive, nullptr);
}

void LocalServer::setBandwidthLimits(zv::tavrin::SendRate incoming, zv::tavrin::SendRate outgoing)
{
    mIncomingRate = incoming;
    mOutgoingRate = outgoing;
    if (!mApi)
        return;
    const float incomingLimit = static_cast<float>(incoming.kbps());
    const float outgoingLimit = static_cast<float>(outgoing.kbps());
    mApi->updateBandwidthLimits(nullptr, &incomingLimit, nullptr, &outgoingLimit);
}

void LocalServer::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != mTimerId) {
        QObject::timerEvent(event);
        return;
    }
    // A call that failed has closed the connection; a server that died while the
    // connection sat idle shows as an orderly close when peeked at.
    if (mApi->connected() && mApi->isAlive())
        return;
    reportDisconnected();
}

void LocalServer::reportDisconnected()
{
    // Once: the dialog runs its own event loop, in which the timer would fire again.
    killTimer(mTimerId);
    mTimerId = 0;
    mDisconnected = true;
    ZV_LOG_ERROR("The connection to the Local server has been lost.");

    const QString text = QStringLiteral("<p>%1</p><p>%2</p>")
                             .arg(tr("A problem has been encountered with the Tavrin Local server."),
                                  tr("The application must now shut down."));
    QMainWindow* window = zv::mainWindow();
    MessageDialog dialog(tr("Local Server Disconnected"), text, window);
    dialog.scrollableWidget()->banner()->setKind(DialogBanner::Fatal);
    dialog.setOkButtonOnly();
    dialog.buttonBox()->button(QDialogButtonBox::Yes)->setText(tr("Sorry"));
    placeDialog(&dialog, window ? window->centralWidget() : nullptr, QSize(300, 150), QSize());
    dialog.exec();
    QApplication::closeAllWindows();
}
