#pragma once

#include "datareceiver.h"
#include "partfile.h"
#include "state/receivescope.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zv::tavrin::server {

class DataChannel;
class PathConfinement;

// One item of a transfer being received, with its place in the stream.
struct DataReceiver::Item final
{
    std::string target; // full path on this server ("" when discarding)
    bool folder = false;
    uint64_t size = 0;
    uint32_t mode = 0;
    int64_t mtime = 0;
    uint64_t start = 0; // offset of the file's first byte in the stream
};

// A transfer being received or stopped, with the part files it made: what a later
// connection of the same transfer goes on from, and what the user's state file
// records of it.
struct DataReceiver::Partial final
{
    PartialKey key; // (sending server, transfer, login)
    std::string user; // the receiving user, whose roots and state file hold it
    // What its login lets it write; null for records of earlier versions.
    std::shared_ptr<const ReceiveScope> scope;
    // Its login ended while a connection served it: its part files go when
    // that connection lets go.
    bool loginEnded = false;
    int flags = 0;
    uint64_t blockSize = 0;
    uint64_t totalBytes = 0;
    std::vector<Item> items;
    std::vector<size_t> files; // indexes of file items
    uint64_t blocksHeld = 0;
    // The stream's tag (streamTag); "" for part files recorded by an earlier
    // version, named "NAME.tavrin-part".
    std::string tag;
    std::map<std::string, PartFile> temps; // target -> the part file this transfer made for it
    std::shared_ptr<const PathConfinement> roots; // the receiving user's: every file is written beneath them
    DataChannel* owner = nullptr; // connection serving it now
    Clock::time_point touched = Clock::now();
    // When its last connection ended, in µs since 1970 (0 while one serves it),
    // for the state folder.
    uint64_t stoppedAt = 0;

    // The part file of `target`: "NAME.TAG.tavrin-part", or "NAME.TAG.OTHER.tavrin-part"
    // when another file holds that name; the name shortened to fit.
    std::string partName(const std::string& target, const std::string& other = {}) const;

    // Sets the tag from the hello's stream: who sends it to whom, and its items.
    void tagStream();

    // An upper bound of the bytes its record takes in its user's state file.
    uint64_t recordBytes() const;

    // A number that changes whenever what its record holds changes.
    uint64_t fingerprint() const;

    // Mixes `value` into the running fingerprint `into` (splitmix64's finaliser).
    static void mix(uint64_t& into, uint64_t value);

    // Once no connection serves it: the item list (up to kMaxItemBytes of a hello)
    // is not kept for the hours the part files wait; the tag still names the stream.
    void forgetItems();
};

} // namespace zv::tavrin::server
