#include "rapidjsonconfig.h"

#include "jsonreader.h"

#include <deque>
#include <stdexcept>

#include <boost/pool/object_pool.hpp>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "debug.h"

namespace zv {

class JsonReader::Pool final {
public:
    // The first block holds 32 nodes; later blocks grow without a maximum.
    Pool() : mNodes(32, 0) {}

    JsonNode* make(JsonNode::Kind kind, bool throwOnError)
    {
        return mNodes.construct(kind, 0, throwOnError);
    }

private:
    boost::object_pool<JsonNode> mNodes;
};

namespace {

// Builds the tree from the parser's events; lives for one parse.
class JsonHandler final {
public:
    struct StackEntry {
        int containerType;  // 0 object, 1 array
        std::string pendingKey;
        JsonNode* node;
    };

    JsonHandler(JsonReader::Pool& pool, bool throwOnError)
        : mPool(pool), mThrowOnError(throwOnError)
    {
    }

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
        node->setString(text, length);
        return attach(node);
    }
    bool StartObject() { return open(JsonNode::Mapping, 0); }
    bool Key(const char* text, rapidjson::SizeType length, bool)
    {
        mStack.back().pendingKey.assign(text, length);
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(JsonNode::Sequence, 1); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    JsonNode* scalar() { return mPool.make(JsonNode::Scalar, mThrowOnError); }

    bool open(JsonNode::Kind kind, int containerType)
    {
        mStack.push_back({containerType, std::string(), mPool.make(kind, mThrowOnError)});
        return true;
    }

    bool close()
    {
        JsonNode* node = mStack.back().node;
        mStack.pop_back();
        return attach(node);
    }

    bool attach(JsonNode* node)
    {
        if (mStack.empty()) {
            mRoot = node;
            return true;
        }
        StackEntry& top = mStack.back();
        if (top.containerType == 1) {
            top.node->append(node);
            return true;
        }
        // The later member wins; the earlier one stays in the pool until the reader goes.
        if (!top.node->insert(top.pendingKey, node))
            node->error("Mapping already contains key \"" + top.pendingKey + "\".",
                        JsonNode::Runtime);
        return true;
    }

    JsonReader::Pool& mPool;
    bool mThrowOnError;
    JsonNode* mRoot = nullptr;
    std::deque<StackEntry> mStack;
};

}  // namespace

JsonReader::JsonReader(bool throwOnError)
    : mThrowOnError(throwOnError), mPool(std::make_unique<Pool>())
{
}

JsonReader::~JsonReader() = default;

bool JsonReader::parse(const std::string& text)
{
    JsonHandler handler(*mPool, mThrowOnError);
    rapidjson::Reader reader;
    rapidjson::StringStream stream(text.c_str());
    // Standard JSON only, as the default flags; iterative so that deep nesting in a
    // response cannot exhaust the stack.
    const rapidjson::ParseResult result =
        reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
    mRoot = handler.root();
    if (result.IsError()) {
        fail(std::string("rapidjson: ") + rapidjson::GetParseError_En(result.Code()));
        return false;
    }
    return true;
}

void JsonReader::fail(const std::string& message) const
{
    ZV_LOG_ERROR("%s", message.c_str());
    if (mThrowOnError)
        throw std::runtime_error(message);
}

}  // namespace zv
