/*
 * Plays the sender of a transfer one step at a time, so that a test decides what goes over the
 * channel and when. A test fills in a Hello, sends its helloText() as a control message and waits
 * for the answer with nextReply(); then it sends blocks and control messages and asks nextReply()
 * how the transfer ended. The order and the values are left to the test, which can therefore break
 * the rules on purpose.
 */
#pragma once
// Test helper: the sending side of the data protocol spoken by hand, for tests
// of the receiver (hellos, blocks, the receiver's answers).

#include "jsonreader.h"
#include "jsonwriter.h"
#include "transfer/datachannel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace servertest {

struct HelloItem
{
    std::string path;
    bool folder;
    uint64_t size;
    uint32_t mode = 0644;
};

struct Hello
{
    std::string userName = "bob";
    std::string password = "secret";
    std::string transferId = "7";
    int flags = 3;
    uint64_t blockSize = 8;
    // Not derived from the items: a test sets it itself and can make the two disagree.
    uint64_t totalBytes = 0;
    std::string destinationPath;
    std::vector<HelloItem> items;
};

inline std::string helloText(const Hello& hello)
{
    zv::JsonWriter writer;
    writer << zv::JsonWriter::StartObject;
    writer.Key("t");
    writer.String("hello");
    writer.Key("v");
    writer.Uint64(1);
    writer.Key("serverId");
    writer.String("sender-1");
    writer.Key("userName");
    writer.String(hello.userName);
    writer.Key("password");
    writer.String(hello.password);
    writer.Key("transferId");
    writer.String(hello.transferId);
    writer.Key("flags");
    writer.Int(hello.flags);
    writer.Key("blockSize");
    writer.Uint64(hello.blockSize);
    writer.Key("totalBytes");
    writer.Uint64(hello.totalBytes);
    writer.Key("destinationPath");
    writer.String(hello.destinationPath);
    writer.Key("items");
    writer << zv::JsonWriter::StartArray;
    for (const HelloItem& item : hello.items) {
        writer << zv::JsonWriter::StartObject;
        writer.Key("path");
        writer.String(item.path);
        writer.Key("type");
        writer.String(item.folder ? "folder" : "file");
        writer.Key("size");
        writer.Uint64(item.size);
        writer.Key("mode");
        writer.Uint64(item.mode);
        writer.Key("mtime");
        writer.Int64(0);
        writer << zv::JsonWriter::EndObject;
    }
    writer << zv::JsonWriter::EndArray;
    writer << zv::JsonWriter::EndObject;
    return writer.text();
}

// A control message from the receiver: its type and message (or resume block).
struct PeerReply
{
    std::string type;
    std::string message;
    uint64_t resumeBlock = 0;
};

// The next message that is not an "ack" or a "noop"; "closed" when none comes.
inline PeerReply nextReply(zv::tavrin::server::DataChannel& channel)
{
    using zv::tavrin::server::DataChannel;
    for (;;) {
        DataChannel::Frame frame;
        // A timeout, a closed connection, a read error and an unexpected block all come back as
        // "closed", so a test cannot tell them apart.
        if (channel.receive(30000, 0, &frame) != DataChannel::ReadStatus::Ok || frame.isBlock) {
            return {"closed", {}, 0};
        }
        zv::JsonReader reader;
        PeerReply out;
        if (!reader.parse(frame.payload) || reader.root() == nullptr || !reader.root()->get("t", out.type)) {
            return {"unreadable", frame.payload, 0};
        }
        // How many of these arrive depends on timing, so they are skipped; the wait starts afresh
        // for the next frame.
        if (out.type == "ack" || out.type == "noop") {
            continue;
        }
        reader.root()->get("message", out.message);
        reader.root()->get("resumeBlock", out.resumeBlock);
        return out;
    }
}

inline bool sendBlock(zv::tavrin::server::DataChannel& channel, uint64_t block, const std::string& bytes)
{
    // The channel is handed a buffer with room for the header in front of the data, but the size
    // of the data alone: 4 bytes make a buffer of kBlockHeaderSize + 4 and a size of 4.
    std::vector<char> frame(zv::tavrin::server::DataChannel::kBlockHeaderSize + bytes.size());
    std::copy(bytes.begin(), bytes.end(), frame.begin() + zv::tavrin::server::DataChannel::kBlockHeaderSize);
    return channel.sendBlock(block, frame.data(), bytes.size());
}

} // namespace servertest
