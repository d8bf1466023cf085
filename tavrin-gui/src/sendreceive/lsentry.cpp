#include "lsentry.h"

#include "transferstart/filetypebits.h"
#include "transferstart/remotepath.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <string_view>

namespace {

// The name a listed entry is shown and sorted by: its path's last segment, read in
// place where the path is plainly "folder/name", else by the path's own rules (kept
// in `odd`, whose texts stay where they are).
std::string_view sortName(const LsEntry& entry, std::deque<std::string>& odd)
{
    const std::string& text = entry.path.native();
    const std::size_t slash = text.rfind('/');
    if (slash != std::string::npos && slash + 1 < text.size() && text.compare(0, 2, "//") != 0)
        return std::string_view(text).substr(slash + 1);
    odd.push_back(entry.path.filename().string());
    return odd.back();
}

// The first bytes of a name, zero-padded, as a number that orders as the bytes do:
// two keys whose heads differ are ordered without reading the names themselves.
std::uint64_t headOf(std::string_view name, std::size_t from)
{
    std::uint64_t head = 0;
    for (std::size_t i = from; i < from + 8; ++i)
        head = (head << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    return head;
}

// A name the listing of a folder cannot hold; see parseLsResult.
bool isLeftOut(const std::string& name, bool folderListing, LsAnswer answer)
{
    if (name.size() > kMaxListedNameBytes)
        return true;
    if (!folderListing)
        return false;
    if (name.find('/', 1) != std::string::npos)
        return true;
    // A leading "/" is joined away (see joinListingPath): what is left must name an
    // entry, not the folder itself or the one above it.
    const std::string_view entry = std::string_view(name).substr(!name.empty() && name.front() == '/' ? 1 : 0);
    return entry.empty() || entry == ".." || (entry == "." && answer != LsAnswer::Itself);
}

// Moves each entry to its place in `order` (the old index of the entry at each place)
// along the cycles of the order, in place; `order` is used up.
void applyOrder(LsEntries& entries, std::vector<std::size_t>& order)
{
    constexpr std::size_t kPlaced = std::numeric_limits<std::size_t>::max();
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start] == kPlaced)
            continue;
        LsEntry first = std::move(entries[start]);
        std::size_t to = start;
        while (order[to] != start) {
            const std::size_t from = order[to];
            entries[to] = std::move(entries[from]);
            order[to] = kPlaced;
            to = from;
        }
        entries[to] = std::move(first);
        order[to] = kPlaced;
    }
}

// The value the proxy sorts an entry's row by in a column other than the name's: an
// absent value (a size on anything but a file) after every present one.
struct ColumnValue final
{
    bool absent = false;
    std::uint64_t value = 0;

    bool operator<(const ColumnValue& other) const
    {
        return absent != other.absent ? other.absent : value < other.value;
    }
};

ColumnValue columnValue(const LsEntry& entry, ViewOrder::Key key)
{
    switch (key) {
    case ViewOrder::Key::Size:
        return (entry.type & FileTypeBits::File) != 0 ? ColumnValue{false, entry.size} : ColumnValue{true, 0};
    case ViewOrder::Key::Time: return ColumnValue{false, static_cast<std::uint64_t>(entry.mtime)};
    case ViewOrder::Key::Access:
        // Shown as a signed number: ordered as one.
        return ColumnValue{false, static_cast<std::uint64_t>(static_cast<std::int64_t>(entry.access)) ^ (1ULL << 63)};
    case ViewOrder::Key::Name: break;
    }
    return ColumnValue{};
}

} // namespace

bool parseLsResult(const std::string& key, LsEntries& entries, const ApiResponse& response, std::size_t* leftOut,
                   LsAnswer answer)
{
    const zv::JsonNode* found = response.result.find(key);
    const zv::JsonNode& listing = found ? *found : zv::JsonNode::undefinedNode;

    std::string folder;
    listing.get("path", folder);
    const zv::JsonNode* files = listing.isMapping() ? listing.find("files") : nullptr;
    if (!files || !files->isSequence())
        return response.success;

    entries.reserve(entries.size() + files->size());
    // Texts kept from entry to entry, so that each entry costs one allocation: its path.
    std::string name;
    std::string joined;
    const bool folderListing = key == "ls";
    std::size_t skipped = 0;
    for (const zv::JsonNode* file : files->mSequence) {
        name.clear();
        file->get("name", name);
        if (isLeftOut(name, folderListing, answer)) {
            ++skipped;
            continue;
        }
        LsEntry entry;
        if (name == ".") {
            entry.path = folder;
        } else {
            joinListingPath(folder, name, joined);
            entry.path = joined;
        }
        file->get("access", entry.access);
        file->get("mtime", entry.mtime);
        file->get("size", entry.size);
        int type = 0;
        file->get("type", type);
        entry.type = static_cast<std::uint16_t>(static_cast<unsigned>(type) & 0xFFFFu);
        entries.push_back(std::move(entry));
    }
    if (leftOut)
        *leftOut += skipped;
    return response.success;
}

// Sorted by small keys that hold each name's first 16 bytes: with 100,000 entries,
// comparing the names where they lie cost more than all the rest of the way from the
// reply to the first rows.
void orderAsShown(LsEntries& entries)
{
    constexpr std::uint16_t kGroupMask = static_cast<std::uint16_t>(~FileTypeBits::Link);
    struct Key final
    {
        std::uint16_t group;
        std::uint64_t head[2];
        std::string_view name;
        std::size_t index;
    };
    std::deque<std::string> odd;
    std::vector<Key> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view name = sortName(entries[i], odd);
        keys.push_back(Key {
            static_cast<std::uint16_t>(entries[i].type & kGroupMask), {headOf(name, 0), headOf(name, 8)}, name, i});
    }
    // Ties (the same name twice) keep the server's order.
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.group != b.group)
            return a.group < b.group;
        if (a.head[0] != b.head[0])
            return a.head[0] < b.head[0];
        if (a.head[1] != b.head[1])
            return a.head[1] < b.head[1];
        const int names = a.name.compare(b.name);
        return names != 0 ? names < 0 : a.index < b.index;
    });
    std::vector<std::size_t> order;
    order.reserve(keys.size());
    for (const Key& key : keys)
        order.push_back(key.index);
    applyOrder(entries, order);
}

void orderForView(LsEntries& entries, ViewOrder order)
{
    if (order.key == ViewOrder::Key::Name) {
        orderAsShown(entries);
    } else {
        std::vector<std::pair<ColumnValue, std::size_t>> keys;
        keys.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            keys.emplace_back(columnValue(entries[i], order.key), i);
        std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
            return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
        });
        std::vector<std::size_t> indexes;
        indexes.reserve(keys.size());
        for (const auto& key : keys)
            indexes.push_back(key.second);
        applyOrder(entries, indexes);
    }
    if (order.descending)
        std::reverse(entries.begin(), entries.end());
}
