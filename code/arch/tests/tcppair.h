/*
 * Connects a client to a temporary listener on a kernel-chosen loopback port and returns both
 * ends.
 */
#pragma once
// Two connected ends of one loopback TCP connection, for the socket and process
// tests.

#include "netsocket.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

struct TcpPair {
    zv::NetSocket client;
    zv::NetSocket server;
};

inline TcpPair makeTcpPair()
{
    TcpPair pair;
    zv::NetSocket listener = zv::NetSocket::createTcp();
    EXPECT_TRUE(listener.bind(zv::NetAddress::fromIPv4(INADDR_LOOPBACK, 0)));
    EXPECT_TRUE(listener.listen(4));
    zv::NetAddress address;
    EXPECT_TRUE(listener.localAddress(&address));
    pair.client = zv::NetSocket::createTcp();
    // The blocking connect finishes before accept is called, because the system completes the
    // handshake in the listen queue; one thread is enough.
    EXPECT_TRUE(pair.client.connect(address)) << zv::netErrorText(zv::lastNetErrorCode());
    pair.server = zv::acceptConnection(listener);
    EXPECT_TRUE(pair.server.isValid());
    return pair;
}
