#pragma once

#include <cstdint>

// What a server says one listed entry is. A link to a folder carries Link and Folder.
namespace FileTypeBits {
constexpr std::uint16_t Link = 1;
constexpr std::uint16_t Folder = 2;
constexpr std::uint16_t File = 4;
constexpr std::uint16_t Root = 8; // a root of the server's file system
constexpr std::uint16_t Special = 0x10; // any other kind of entry
constexpr std::uint16_t Excluded = 0x20; // never shown
} // namespace FileTypeBits

// What the server's login may do with a listed entry; 0 is no access at all.
namespace AccessBits {
constexpr int Read = 2;
constexpr int Write = 4;
constexpr int Execute = 8;
} // namespace AccessBits
