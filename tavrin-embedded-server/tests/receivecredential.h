#pragma once
// Test helper: receive credentials asked of a receiving server's API, in the
// request's forms: exactly the targets of a drop, anything new beneath a
// download's own empty folder, or (no folder) nothing written at all.

#include "testsupport.h"

#include "api.h"
#include "jsonwriter.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace servertest {

struct Credential
{
    std::string userName;
    std::string password;
};

// The parameters' members as buildRawRequest takes them (the object's braces left out).
inline std::string parameterMembers(const std::function<void(zv::JsonWriter&)>& members)
{
    zv::JsonWriter writer(zv::JsonWriter::Layout::Compact);
    writer << zv::JsonWriter::StartObject;
    members(writer);
    writer << zv::JsonWriter::EndObject;
    const std::string object = writer.text();
    return object.substr(1, object.size() - 2);
}

// `targets` empty with a folder: a download's credential (newFolder).
inline bool requestCredential(zv::tavrin::API& receiver, const std::string* folder,
                              const std::vector<std::string>& targets, ApiResponse* response)
{
    const std::string members = parameterMembers([&](zv::JsonWriter& writer) {
        if (folder == nullptr)
            return;
        writer.Key("destinationPath");
        writer.String(*folder);
        if (targets.empty()) {
            writer.Key("newFolder");
            writer.Bool(true);
            return;
        }
        writer.Key("targets");
        writer << zv::JsonWriter::StartArray;
        for (const std::string& target : targets)
            writer.String(target);
        writer << zv::JsonWriter::EndArray;
    });
    return receiver.sendRequest(zv::tavrin::API::buildRawRequest("recv.createCredential", members), response);
}

inline Credential issueCredential(zv::tavrin::API& receiver, const std::string* folder,
                                  const std::vector<std::string>& targets)
{
    ApiResponse r;
    EXPECT_TRUE(requestCredential(receiver, folder, targets, &r)) << r.message;
    return {text(r.result, "userName"), text(r.result, "password")};
}

// What a client lists for its drop of `sender`'s manifest `manifestId`: every
// file the manifest sends, and `dropped` (the drop's own items, which open the
// empty folders beneath a dropped folder).
inline std::vector<std::string> dropTargets(zv::tavrin::API& sender, const std::string& manifestId,
                                            std::vector<std::string> dropped = {})
{
    ApiResponse r;
    EXPECT_TRUE(sender.getManifestFiles(manifestId, &r)) << r.message;
    const zv::JsonNode* files = r.result.find("fileMappings");
    for (std::size_t i = 0; files != nullptr && i < files->size(); ++i)
        dropped.push_back(text(files->at(i), "destPath"));
    return dropped;
}

// A credential of `user` (`password`) from a session of its own on the server
// at API port `port`: `targets` in `folder` (see requestCredential).
inline Credential issueCredentialAs(std::uint16_t port, const std::string& user, const std::string& password,
                                    const std::string* folder, const std::vector<std::string>& targets)
{
    zv::tavrin::API receiver;
    receiver.connect("127.0.0.1", port, 20);
    EXPECT_TRUE(receiver.auth(user, password));
    return issueCredential(receiver, folder, targets);
}

inline bool revokeCredential(zv::tavrin::API& receiver, const std::string& userName)
{
    const std::string members = parameterMembers([&](zv::JsonWriter& writer) {
        writer.Key("userName");
        writer.String(userName);
    });
    ApiResponse r;
    return receiver.sendRequest(zv::tavrin::API::buildRawRequest("recv.revokeCredential", members), &r) &&
        r.success;
}

} // namespace servertest
