#pragma once

#include <QMetaType>

#include <memory>
#include <string>

namespace connection_test {

// The outcome of one stage of a connection test.
struct Result {
    int stage = 0;
    bool pass = false;
    bool skipped = false;
    std::string message;
};

using ResultRef = std::shared_ptr<Result>;

} // namespace connection_test

Q_DECLARE_METATYPE(connection_test::ResultRef)
