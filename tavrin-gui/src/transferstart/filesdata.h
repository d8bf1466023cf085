#pragma once

#include <QList>
#include <QMetaType>
#include <QUrl>

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <set>

// One chosen file or folder on the send side: where it is read from, the path under
// which it is listed and placed, what it is, and its size and time with their states.
// A plain value.
struct FilesData final
{
    // The type bits; further bits of a file browser's FileTypeBits are carried as they
    // come.
    enum Flag : std::uint16_t {
        Link = 1, // with the bit of what its target is; exactly 1 is a dangling link
        Directory = 2,
        File = 4,
    };

    enum Status : std::uint32_t {
        Error = 0, // measuring a folder failed
        Unavailable = 1,
        Calculating = 2,
        Known = 3,
    };

    // The resolved local path, or the full remote path of an item from a browser.
    boost::filesystem::path path;
    // Shown, compared and mapped to the receiving side.
    boost::filesystem::path targetPath;
    std::uint16_t flags = 0;
    std::uint64_t size = 0; // of a link's target
    std::uint64_t mtime = 0; // seconds since the epoch
    std::uint32_t sizeStatus = Unavailable;
    std::uint32_t timeStatus = Unavailable;
    // The targetPath of every queued folder that holds this item; kept by FilesModel.
    std::set<boost::filesystem::path> includedIn;
};

Q_DECLARE_METATYPE(FilesData)

// One record per dropped local URL, in order. A trailing separator is dropped; a
// symbolic link is described by its target (resolved against the link's folder) and
// keeps the Link bit. Throws the file-system library's exception when a path (or a
// link's target) does not exist or cannot be examined; no partial list is returned.
QList<FilesData> filesFromLocalUrls(const QList<QUrl>& urls);
