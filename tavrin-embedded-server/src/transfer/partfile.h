#pragma once

#include "datareceiver.h"
#include "util/descriptor.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>

namespace zv::tavrin::server {

class PathConfinement;

// A part file of one target: its name in the target's folder, and which file
// this receiver made under that name. Records of earlier versions know no
// device, inode or owner (inode 0).
struct DataReceiver::PartFile final
{
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    uid_t owner = 0;

    bool identified() const { return inode != 0; }

    // True when `st` is the file this record names. A folder others may write can
    // hold any file under a part file's name, so a name alone never makes a file
    // ours: it must be the very file made here (device, inode and owner). For a
    // record without them, what can still be checked: a regular file of this
    // server's user with no other name, which nobody else can have made.
    bool matches(const struct stat& st) const;

    // True when `name` in `dir` is still the file this record names.
    bool stillIn(int dir) const;

    // The recorded file opened for writing; invalid when the name holds another file.
    Descriptor open(int dir) const;

    // The record of the file `fd` made or opened under `name`.
    static PartFile of(std::string name, int fd);
};

// Deletes these part files, each through its folder beneath the roots, unless the
// name no longer holds the file this transfer wrote.
void removePartFiles(const PathConfinement* roots, const std::map<std::string, DataReceiver::PartFile>& parts);

// Gives back the disk these part files hold past their size: a server that ended
// without closing them (killed, or a crash) may have left blocks taken ahead.
void trimPartFiles(const PathConfinement* roots, const std::map<std::string, DataReceiver::PartFile>& parts);

// Gives back the disk blocks a file holds past its size (taken ahead with
// FALLOC_FL_KEEP_SIZE). Truncating a file to its own size frees them on the
// common file systems; a file that holds none is left alone.
void giveBackReserved(int fd);

} // namespace zv::tavrin::server
