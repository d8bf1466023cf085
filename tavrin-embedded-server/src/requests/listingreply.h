#pragma once

#include "api/reply.h"
#include "files/filesystemservice.h"

#include <string>
#include <vector>

namespace zv::tavrin::server {

// The reply of a listing: {key: {"files": [...], "path": path}} with one object per
// entry, or the outcome's failure. Written as compact text straight from the entries:
// as a tree, a large folder's listing (six nodes an entry) cost more than describing
// the folder, and pretty-printed it was a third more bytes to compress, send and read.
Reply listingReply(const FileSystemService::Outcome& outcome, const char* key, const std::string& path,
                   const std::vector<FileSystemService::Entry>& entries);

} // namespace zv::tavrin::server
