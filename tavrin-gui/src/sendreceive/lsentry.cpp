#include "lsentry.h"

#include "transferstart/remotepath.h"

bool parseLsResult(const std::string& key, LsEntries& entries, const ApiResponse& response)
{
    const zv::JsonNode* found = response.result.find(key);
    const zv::JsonNode& listing = found ? *found : zv::JsonNode::undefinedNode;

    std::string folder;
    listing.get("path", folder);
    const zv::JsonNode* files = listing.isMapping() ? listing.find("files") : nullptr;
    if (!files || !files->isSequence())
        return response.success;

    entries.reserve(entries.size() + files->size());
    for (const zv::JsonNode* file : files->mSequence) {
        std::string name;
        file->get("name", name);
        LsEntry entry;
        entry.path = boost::filesystem::path(name == "." ? folder : joinListingPath(folder, name));
        file->get("access", entry.access);
        file->get("mtime", entry.mtime);
        file->get("size", entry.size);
        int type = 0;
        file->get("type", type);
        entry.type = static_cast<std::uint16_t>(static_cast<unsigned>(type) & 0xFFFFu);
        entries.push_back(std::move(entry));
    }
    return response.success;
}
