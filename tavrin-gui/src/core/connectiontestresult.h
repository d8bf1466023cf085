#pragma once

#include <QMetaType>
#include <QString>

#include <memory>

namespace connection_test {

// The stages of a connection test, in the order they run.
enum class Stage : int {
    Connectivity = 0, // open the API connection to the location
    ServerInfo = 1, // server information and API compatibility
    Credentials = 2, // log in with the location's credentials
    Discovery = 3, // route discovery between the location and the Local server
    Ping = 4, // UDP ping from the location to the Local server
    Transfer = 5, // test transfers Local server to location and back
    Max = 6 // the number of stages
};

// The outcome of one stage of a connection test. A skipped stage counts as passed.
struct Result
{
    int stage = 0;
    bool pass = false;
    bool skipped = false;
    QString message; // one line for the Details column
};

// Results travel from the test thread to the GUI thread in queued signals.
using ResultRef = std::shared_ptr<Result>;

} // namespace connection_test

Q_DECLARE_METATYPE(connection_test::ResultRef)
