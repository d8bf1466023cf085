#pragma once
// Queue items for the tests of the list of items to send: each item's target is its
// path, and a file's size is known.

#include "transferstart/filesdata.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>

inline FilesData item(const char* target, std::uint16_t flags, std::uint64_t size = 0)
{
    FilesData data;
    data.path = boost::filesystem::path(target);
    data.targetPath = boost::filesystem::path(target);
    data.flags = flags;
    data.size = size;
    if (flags & FilesData::File)
        data.sizeStatus = FilesData::Known;
    return data;
}

inline FilesData file(const char* target, std::uint64_t size = 1)
{
    return item(target, FilesData::File, size);
}

inline FilesData folder(const char* target)
{
    return item(target, FilesData::Directory);
}
