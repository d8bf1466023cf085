#include "rapidjsonconfig.h"

#include "jsonreader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <memory_resource>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "debug.h"
#include "wipingallocator.h"

namespace zv {

namespace {

// Memory of finished readers on this thread, handed to the next one. A client parses
// one response after another; giving a large tree's memory back to the system and
// faulting it in again costs far more than building the tree, so the blocks stay
// here up to a bound.
class BlockCache final {
public:
    static constexpr size_t kBlockSize = 256 * 1024;
    static constexpr size_t kMaxBlocks = (128u << 20) / kBlockSize;

    BlockCache() = default;
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;
    ~BlockCache()
    {
        sAlive = false;
        for (void* block : mBlocks)
            ::operator delete(block);
    }

    static BlockCache* local()
    {
        thread_local BlockCache cache;
        return sAlive ? &cache : nullptr;
    }

    void* take()
    {
        if (mBlocks.empty())
            return ::operator new(kBlockSize);
        void* block = mBlocks.back();
        mBlocks.pop_back();
        return block;
    }

    void give(void* block)
    {
        if (mBlocks.size() >= kMaxBlocks) {
            ::operator delete(block);
            return;
        }
        mBlocks.push_back(block);
    }

private:
    // False once this thread's cache is gone (a reader destroyed later at thread
    // exit frees its blocks directly).
    static thread_local bool sAlive;
    std::vector<void*> mBlocks;
};

thread_local bool BlockCache::sAlive = true;

}  // namespace

class JsonReader::Pool final : public std::pmr::memory_resource {
public:
    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    ~Pool() override
    {
        // The nodes first: a node changed after the parse may own memory of its own.
        for (const NodeBlock& block : mNodeBlocks)
            for (size_t i = 0; i < block.used; ++i)
                block.nodes[i].~JsonNode();
        if (mWipe)
            wipe();
        BlockCache* cache = BlockCache::local();
        for (const std::vector<void*>* blocks : {&mBlocks, &mNodeMemory}) {
            for (void* block : *blocks) {
                if (cache)
                    cache->give(block);
                else
                    ::operator delete(block);
            }
        }
        for (void* large : mLarge)
            ::operator delete(large);
    }

    JsonNode* make(JsonNode::Kind kind, bool throwOnError)
    {
        if (mNodeBlocks.empty() || mNodeBlocks.back().used == mNodeBlocks.back().capacity) {
            // The first block holds 32 nodes; later blocks grow up to a whole block of
            // memory of their own, which leaves no part of a block unused between the
            // texts and arrays; there is no maximum number of nodes.
            const size_t capacity = mNodeBlocks.empty()
                                        ? 32
                                        : std::min(mNodeBlocks.back().capacity * 2, kNodesPerBlockMax);
            mNodeBlocks.reserve(mNodeBlocks.size() + 1);
            auto* nodes = static_cast<JsonNode*>(
                capacity == kNodesPerBlockMax ? wholeBlock()
                                              : allocate(capacity * sizeof(JsonNode), alignof(JsonNode)));
            mNodeBlocks.push_back({nodes, 0, capacity});
        }
        NodeBlock& block = mNodeBlocks.back();
        JsonNode* node = new (block.nodes + block.used) JsonNode(kind, 0, throwOnError);
        ++block.used;
        return node;
    }

    // Zeroes everything the pool holds now and when it goes.
    void holdSecrets() { mWipe = true; }

private:
    static constexpr size_t kNodesPerBlockMax = BlockCache::kBlockSize / sizeof(JsonNode);

    void wipe()
    {
        for (size_t i = 0; i < mBlocks.size(); ++i)
            wipeBytes(mBlocks[i], i + 1 == mBlocks.size() ? mUsed : BlockCache::kBlockSize);
        for (void* block : mNodeMemory)
            wipeBytes(block, BlockCache::kBlockSize);
        for (size_t i = 0; i < mLarge.size(); ++i)
            wipeBytes(mLarge[i], mLargeSizes[i]);
    }

    struct NodeBlock {
        JsonNode* nodes;
        size_t used;
        size_t capacity;
    };

    void* do_allocate(size_t bytes, size_t alignment) override
    {
        // Made room for first, so that no memory is lost when that fails.
        if (bytes > BlockCache::kBlockSize / 2) {
            mLarge.reserve(mLarge.size() + 1);
            mLargeSizes.reserve(mLarge.size() + 1);
            mLarge.push_back(::operator new(bytes));
            mLargeSizes.push_back(bytes);
            return mLarge.back();
        }
        size_t offset = (mUsed + alignment - 1) & ~(alignment - 1);
        if (mBlocks.empty() || offset + bytes > BlockCache::kBlockSize) {
            mBlocks.reserve(mBlocks.size() + 1);
            mBlocks.push_back(takeBlock());
            offset = 0;
        }
        mUsed = offset + bytes;
        return static_cast<char*>(mBlocks.back()) + offset;
    }

    static void* takeBlock()
    {
        BlockCache* cache = BlockCache::local();
        return cache ? cache->take() : ::operator new(BlockCache::kBlockSize);
    }

    void* wholeBlock()
    {
        mNodeMemory.reserve(mNodeMemory.size() + 1);
        mNodeMemory.push_back(takeBlock());
        return mNodeMemory.back();
    }

    // Everything is released at once with the reader.
    void do_deallocate(void*, size_t, size_t) override {}

    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override
    {
        return this == &other;
    }

    std::vector<void*> mBlocks;
    size_t mUsed = 0;  // in the last block
    std::vector<void*> mLarge;
    std::vector<size_t> mLargeSizes;  // of mLarge's blocks
    bool mWipe = false;
    std::vector<NodeBlock> mNodeBlocks;
    std::vector<void*> mNodeMemory;  // whole blocks of nodes
};

namespace {

// Builds the tree from the parser's events; lives for one parse. The children of the
// open containers are collected on two stacks and handed to their container when it
// closes, so that each container's memory is allocated once and exactly.
class JsonHandler final {
public:
    struct StackEntry {
        int containerType;  // 0 object, 1 array
        JsonNode* node;
        size_t first;  // this container's first child on mMembers or mElements
        // For a small object: one bit per key (chosen by its prefix and length), so
        // that most new keys are known to be new without a scan.
        uint64_t seen;
        // For a large object: where each key sits on mMembers, so that a repeated key
        // is found without a scan.
        std::unique_ptr<std::unordered_map<std::string, size_t>> index;
    };

    // `maxDepth`: containers nested deeper end the parse (the handler returns false).
    // `maxValues`: so do values past that many (0: no limit).
    // `quietDuplicates`: that many repeated keys at the start of the document were
    // already reported by an earlier pass and are not reported again.
    JsonHandler(JsonReader::Pool& pool, bool throwOnError, size_t maxDepth, size_t maxValues,
                size_t quietDuplicates)
        : mPool(pool), mThrowOnError(throwOnError), mMaxDepth(maxDepth),
          mValuesLeft(maxValues == 0 ? std::numeric_limits<size_t>::max() : maxValues),
          mQuietDuplicates(quietDuplicates)
    {
    }

    size_t duplicates() const { return mDuplicates; }

    bool tooManyValues() const { return mTooManyValues; }

    JsonNode* root() const { return mRoot; }

    bool Null()
    {
        JsonNode* node = scalar();
        node->setNull();
        return attach(node);
    }
    bool Bool(bool value)
    {
        JsonNode* node = scalar();
        node->setBool(value);
        return attach(node);
    }
    // The parser reports negative integers through the signed events and the others
    // through the unsigned ones, so 5 is held unsigned and -5 signed.
    bool Int(int value) { return Int64(value); }
    bool Int64(int64_t value)
    {
        JsonNode* node = scalar();
        node->setInt64(value);
        return attach(node);
    }
    bool Uint(unsigned value) { return Uint64(value); }
    bool Uint64(uint64_t value)
    {
        JsonNode* node = scalar();
        node->setUInt64(value);
        return attach(node);
    }
    bool Double(double value)
    {
        JsonNode* node = scalar();
        node->setDouble(value);
        return attach(node);
    }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
    // The full length: a string with an escaped NUL must come back whole (a path cut
    // at the NUL would name a different file).
    bool String(const char* text, rapidjson::SizeType length, bool)
    {
        JsonNode* node = scalar();
        node->setString(text, length, mPool);
        return attach(node);
    }
    bool StartObject() { return open(JsonNode::Mapping, 0, mMembers.size()); }
    // The member waits on the stack for its value.
    bool Key(const char* text, rapidjson::SizeType length, bool)
    {
        JsonNode::makeKey(mMembers.emplace_back().first, text, length, mPool);
        mPrefixes.push_back(prefixOf(text, length));
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        StackEntry& top = mStack.back();
        const size_t first = top.first;
        const size_t count = mMembers.size() - first;
        const std::vector<size_t>& order = keyOrder(first, count);
        mSorted.resize(count);
        for (size_t i = 0; i < count; ++i)
            mSorted[i] = &mMembers[first + order[i]];
        top.node->setMembers(mSorted.data(), count, mPool);
        mMembers.resize(first);
        mPrefixes.resize(first);
        return close();
    }
    bool StartArray() { return open(JsonNode::Sequence, 1, mElements.size()); }
    bool EndArray(rapidjson::SizeType)
    {
        const size_t first = mStack.back().first;
        mStack.back().node->setElements(mElements.data() + first, mElements.size() - first,
                                        mPool);
        mElements.resize(first);
        return close();
    }

private:
    using Member = JsonNode::Members::value_type;

    // Up to this many members a repeated key is looked for by a scan of the object's
    // keys; beyond, through the object's index.
    static constexpr size_t kScanMembers = 32;

    // The first eight bytes of a key as a big-endian number (zero-padded): comparing
    // two prefixes orders keys as their bytes do unless the prefixes are equal.
    static uint64_t prefixOf(const char* text, size_t length)
    {
        unsigned char bytes[8] = {};
        std::memcpy(bytes, text, std::min<size_t>(length, sizeof(bytes)));
        uint64_t prefix = 0;
        for (const unsigned char byte : bytes)
            prefix = (prefix << 8) | byte;
        return prefix;
    }

    // The keys of the last object closed at one depth and the order that sorts them.
    struct KeyOrder {
        std::vector<JsonNode::Text> keys;
        std::vector<uint64_t> prefixes;
        std::vector<size_t> order;  // positions among the keys, in key byte order
    };

    // Objects closed at this depth or deeper keep no order: a document nested that
    // deep is not a list of records.
    static constexpr size_t kOrderedDepths = 16;

    // True when the members from `first` have, one by one, the keys of `last`.
    bool sameKeys(const KeyOrder& last, size_t first, size_t count) const
    {
        if (last.keys.size() != count)
            return false;
        for (size_t i = 0; i < count; ++i) {
            const JsonNode::Text& key = mMembers[first + i].first;
            const JsonNode::Text& lastKey = last.keys[i];
            // Equal prefixes and lengths settle keys of up to eight bytes.
            if (mPrefixes[first + i] != last.prefixes[i] || key.size() != lastKey.size())
                return false;
            if (key.size() > sizeof(uint64_t) &&
                std::memcmp(key.data() + sizeof(uint64_t), lastKey.data() + sizeof(uint64_t),
                            key.size() - sizeof(uint64_t)) != 0)
                return false;
        }
        return true;
    }

    // The positions of the members from `first` in key byte order. A list of records
    // repeats one set of keys in one order object after object: that order is sorted
    // once and reused while the keys stay the same.
    const std::vector<size_t>& keyOrder(size_t first, size_t count)
    {
        const size_t depth = mStack.size() - 1;
        if (depth >= kOrderedDepths) {
            sortKeys(first, count, mOrder);
            return mOrder;
        }
        if (mKeyOrders.size() <= depth)
            mKeyOrders.resize(depth + 1);
        KeyOrder& last = mKeyOrders[depth];
        if (sameKeys(last, first, count))
            return last.order;
        sortKeys(first, count, last.order);
        last.keys.clear();
        for (size_t i = 0; i < count; ++i)
            last.keys.push_back(mMembers[first + i].first);
        last.prefixes.assign(mPrefixes.begin() + static_cast<std::ptrdiff_t>(first), mPrefixes.end());
        return last.order;
    }

    // Sorts positions, not the members themselves; the prefixes settle most
    // comparisons without looking at the keys.
    void sortKeys(size_t first, size_t count, std::vector<size_t>& order) const
    {
        order.resize(count);
        for (size_t i = 0; i < count; ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [this, first](size_t a, size_t b) {
            if (mPrefixes[first + a] != mPrefixes[first + b])
                return mPrefixes[first + a] < mPrefixes[first + b];
            return mMembers[first + a].first.view() < mMembers[first + b].first.view();
        });
    }

    // Counts one more value; false once the limit is passed.
    bool counted()
    {
        if (mValuesLeft == 0) {
            mTooManyValues = true;
            return false;
        }
        --mValuesLeft;
        return true;
    }

    // The scalar past the limit is still made (one node); attach() ends the parse.
    JsonNode* scalar()
    {
        counted();
        return mPool.make(JsonNode::Scalar, mThrowOnError);
    }

    bool open(JsonNode::Kind kind, int containerType, size_t first)
    {
        if (mStack.size() >= mMaxDepth || !counted())
            return false;
        mStack.push_back({containerType, mPool.make(kind, mThrowOnError), first, 0, nullptr});
        return true;
    }

    bool close()
    {
        JsonNode* node = mStack.back().node;
        mStack.pop_back();
        return attach(node);
    }

    // The earlier member with the key of the newest one (the last on mMembers), or null.
    Member* earlierMember(StackEntry& top)
    {
        const size_t last = mMembers.size() - 1;
        const std::string_view key = mMembers[last].first.view();
        if (!top.index && last - top.first < kScanMembers) {
            const uint64_t prefix = mPrefixes[last];
            const uint64_t bit = uint64_t(1)
                                 << (((prefix ^ key.size()) * 0x9e3779b97f4a7c15u) >> 58);
            const bool maybeSeen = (top.seen & bit) != 0;
            top.seen |= bit;
            if (!maybeSeen)
                return nullptr;
            for (size_t i = top.first; i < last; ++i)
                if (mPrefixes[i] == prefix && mMembers[i].first == key)
                    return &mMembers[i];
            return nullptr;
        }
        if (!top.index) {
            top.index = std::make_unique<std::unordered_map<std::string, size_t>>();
            for (size_t i = top.first; i < last; ++i)
                top.index->emplace(mMembers[i].first, i);
        }
        const auto [it, added] = top.index->emplace(std::string(key), last);
        return added ? nullptr : &mMembers[it->second];
    }

    bool attach(JsonNode* node)
    {
        if (mTooManyValues)
            return false;
        if (mStack.empty()) {
            mRoot = node;
            return true;
        }
        StackEntry& top = mStack.back();
        if (top.containerType == 1) {
            mElements.push_back(node);
            return true;
        }
        // The later member wins; the earlier one stays in the pool until the reader goes.
        Member* earlier = earlierMember(top);
        if (!earlier) {
            mMembers.back().second = node;
            return true;
        }
        earlier->second = node;
        const std::string key = mMembers.back().first;
        mMembers.pop_back();
        mPrefixes.pop_back();
        if (++mDuplicates > mQuietDuplicates)
            node->error("Mapping already contains key \"" + key + "\".", JsonNode::Runtime);
        return true;
    }

    JsonReader::Pool& mPool;
    bool mThrowOnError;
    size_t mMaxDepth;
    size_t mValuesLeft;
    bool mTooManyValues = false;
    size_t mQuietDuplicates;
    size_t mDuplicates = 0;
    JsonNode* mRoot = nullptr;
    std::vector<StackEntry> mStack;
    std::vector<Member> mMembers;
    std::vector<uint64_t> mPrefixes;  // of mMembers' keys
    std::vector<size_t> mOrder;       // scratch of EndObject
    std::vector<KeyOrder> mKeyOrders;  // by depth
    std::vector<Member*> mSorted;     // scratch of EndObject
    std::vector<JsonNode*> mElements;
};

}  // namespace

JsonReader::JsonReader(bool throwOnError)
    : mThrowOnError(throwOnError), mPool(std::make_unique<Pool>())
{
}

JsonReader::~JsonReader() = default;

void JsonReader::holdSecrets()
{
    mPool->holdSecrets();
}

bool JsonReader::parse(const std::string& text)
{
    // The parser's stack holds each string while it is read: zeroed when it is given back.
    WipingAllocator stackAllocator;
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, WipingAllocator> reader(&stackAllocator);
    // Standard JSON only, as the default flags. The recursive parser is much faster
    // but uses the stack for every level of nesting, so it may only go a bounded
    // depth; a document nested deeper, and a malformed one (whose message and root
    // must be those of one parser always), is read again with the iterative parser,
    // which needs no stack. Nodes of the first pass stay unused in the pool.
    mTooManyValues = false;
    JsonHandler shallow(*mPool, mThrowOnError, kRecursiveDepth, mMaxValues, 0);
    rapidjson::StringStream shallowStream(text.c_str());
    if (!reader.Parse<rapidjson::kParseNoFlags>(shallowStream, shallow).IsError()) {
        mRoot = shallow.root();
        return true;
    }
    // A document over the value limit is refused at once: reading it again would
    // only double what it costs. A deep one costs at most twice the limit.
    if (shallow.tooManyValues())
        return failTooManyValues(shallow.root());

    JsonHandler handler(*mPool, mThrowOnError, std::numeric_limits<size_t>::max(), mMaxValues,
                        shallow.duplicates());
    rapidjson::StringStream stream(text.c_str());
    const rapidjson::ParseResult result =
        reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
    if (handler.tooManyValues())
        return failTooManyValues(handler.root());
    mRoot = handler.root();
    if (result.IsError()) {
        fail(std::string("rapidjson: ") + rapidjson::GetParseError_En(result.Code()));
        return false;
    }
    return true;
}

bool JsonReader::failTooManyValues(JsonNode* root)
{
    mRoot = root;
    mTooManyValues = true;
    fail("Too many JSON values (more than " + std::to_string(mMaxValues) + ")");
    return false;
}

void JsonReader::fail(const std::string& message) const
{
    ZV_LOG_ERROR("%s", message.c_str());
    if (mThrowOnError)
        throw std::runtime_error(message);
}

}  // namespace zv
