#pragma once

#include <QString>

#include <cstdint>

namespace zv::tavrin {
// How a send treats symbolic links: 1 copies the contents, 0 ignores them.
using CopyLinksFlags = uint16_t;
} // namespace zv::tavrin

struct SymlinkOption
{
    const char* name; // shown in the choosers (translated in the "Location" context)
    const char* key;  // the stored form
    zv::tavrin::CopyLinksFlags value;
};

// In chooser order.
extern const SymlinkOption symlinkOptionTable[2];

// The display name of the option with that value; "Copy contents" for any other.
QString symlinkOptionName(zv::tavrin::CopyLinksFlags value);

// The value of the option whose key is exactly `key`; false, with `out` untouched,
// for any other text.
bool symlinkOptionFromKey(const QString& key, zv::tavrin::CopyLinksFlags& out);

// The key of the option with that value, or null when there is none.
const char* symlinkOptionKey(zv::tavrin::CopyLinksFlags value);
