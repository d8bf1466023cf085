/*
 * Turns the outcome and entries of a listing into reply text, written front to back in one pass
 * without building a tree. A failed outcome returns before anything is written, so no half-made
 * listing is sent. The finished text goes to the reply as it stands, so each object and array
 * opened here must also be closed here.
 */
#include "listingreply.h"

#include "jsonwriter.h"

namespace zv::tavrin::server {

Reply listingReply(const FileSystemService::Outcome& outcome, const char* key, const std::string& path,
                   const std::vector<FileSystemService::Entry>& entries)
{
    if (!outcome.ok)
        return Reply::failure(outcome.message, outcome.errorType);
    JsonWriter writer(JsonWriter::Layout::Compact);
    writer << JsonWriter::StartObject;
    writer.Key(key);
    writer << JsonWriter::StartObject;
    writer.Key("files");
    writer << JsonWriter::StartArray;
    // An empty folder skips the loop and still gives "files": [], so clients find the array in
    // each successful listing.
    for (const auto& entry : entries) {
        writer << JsonWriter::StartObject;
        writer.Key("access");
        writer.Int(entry.access);
        writer.Key("mtime");
        writer.Int64(entry.mtime);
        writer.Key("name");
        writer.String(entry.name);
        writer.Key("size");
        writer.Uint64(entry.size);
        writer.Key("type");
        writer.Int(entry.type);
        writer << JsonWriter::EndObject;
    }
    writer << JsonWriter::EndArray;
    writer.Key("path");
    writer.String(path);
    // Closes the object under the key first, then the outer one.
    writer << JsonWriter::EndObject << JsonWriter::EndObject;
    return Reply::okWithJson(writer.text());
}

} // namespace zv::tavrin::server
