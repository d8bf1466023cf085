#include "jsonnode.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "debug.h"

namespace zv {

const JsonNode JsonNode::undefinedNode;

JsonNode::JsonNode(Kind kind, int ownsChildren, bool throwOnError)
    : mKind(kind), mOwnsChildren(ownsChildren), mThrowOnError(throwOnError)
{
}

JsonNode::JsonNode(Kind kind, int ownsChildren, bool throwOnError,
                   std::pmr::memory_resource* memory)
    : mKind(kind), mSequence(memory), mMapping(memory), mOwnsChildren(ownsChildren),
      mThrowOnError(throwOnError)
{
}

JsonNode::JsonNode(const char* text, int ownsChildren, bool throwOnError)
    : mKind(Scalar), mText(text ? text : ""), mOwnsChildren(ownsChildren),
      mThrowOnError(throwOnError), mScalarTag(String)
{
}

JsonNode::~JsonNode()
{
    deleteChildren();
}

// Iterative, so that a deeply nested document cannot exhaust the stack when its
// copy is destroyed.
void JsonNode::deleteChildren()
{
    if (mOwnsChildren != 1)
        return;
    std::vector<JsonNode*> pending;
    auto takeChildren = [&pending](JsonNode& node) {
        for (JsonNode* child : node.mSequence)
            pending.push_back(child);
        for (auto& member : node.mMapping)
            pending.push_back(member.second);
        node.mSequence.clear();
        node.mMapping.clear();
    };
    takeChildren(*this);
    while (!pending.empty()) {
        JsonNode* node = pending.back();
        pending.pop_back();
        if (!node)
            continue;
        if (node->mOwnsChildren == 1)
            takeChildren(*node);
        delete node;
    }
}

JsonNode::JsonNode(JsonNode&& other) noexcept
{
    *this = std::move(other);
}

JsonNode& JsonNode::operator=(JsonNode&& other) noexcept
{
    if (this == &other)
        return *this;
    deleteChildren();
    mKind = other.mKind;
    mText = std::move(other.mText);
    mSequence = std::move(other.mSequence);
    mMapping = std::move(other.mMapping);
    mOwnsChildren = other.mOwnsChildren;
    mThrowOnError = other.mThrowOnError;
    mScalarTag = other.mScalarTag;
    mValue = other.mValue;

    other.mKind = Undefined;
    other.mText.clear();
    other.mSequence.clear();
    other.mMapping.clear();
    other.mOwnsChildren = 1;
    other.mThrowOnError = false;
    other.mScalarTag = NotScalar;
    other.mValue.u = 0;
    return *this;
}

void JsonNode::copyTo(JsonNode& target) const
{
    // Iterative for the same reason as the destructor.
    auto copyValue = [](const JsonNode& from, JsonNode& to) {
        to.mKind = from.mKind;
        to.mThrowOnError = from.mThrowOnError;
        to.mText = from.mText;
        to.mScalarTag = from.mScalarTag;
        to.mValue = from.mValue;
        to.mOwnsChildren = 1;
    };
    target.deleteChildren();
    target.mSequence.clear();
    target.mMapping.clear();
    copyValue(*this, target);

    std::vector<std::pair<const JsonNode*, JsonNode*>> pending{{this, &target}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        to->mSequence.reserve(from->mSequence.size());
        for (const JsonNode* child : from->mSequence) {
            auto* copy = new JsonNode;
            copyValue(*child, *copy);
            to->mSequence.push_back(copy);
            pending.emplace_back(child, copy);
        }
        for (const auto& member : from->mMapping) {
            auto* copy = new JsonNode;
            copyValue(*member.second, *copy);
            to->mMapping.emplace_hint(to->mMapping.end(), member.first, copy);
            pending.emplace_back(member.second, copy);
        }
    }
}

const JsonNode* JsonNode::find(const std::string& key) const
{
    return findMember(key);
}

const JsonNode* JsonNode::findMember(std::string_view key) const
{
    if (mKind != Mapping) {
        ZV_LOG_ERROR("Trying to search in a node that's not a mapping.");
        return nullptr;
    }
    const auto it = mMapping.find(key);
    return it == mMapping.end() ? nullptr : it->second;
}

JsonNode* JsonNode::find(const std::string& key)
{
    return const_cast<JsonNode*>(static_cast<const JsonNode*>(this)->find(key));
}

const JsonNode* JsonNode::findPath(const std::string& path) const
{
    const std::string_view rest(path);
    const JsonNode* node = this;
    size_t begin = 0;
    while (node) {
        const size_t slash = rest.find('/', begin);
        node = node->findMember(rest.substr(begin, slash == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : slash - begin));
        if (slash == std::string::npos)
            break;
        begin = slash + 1;
    }
    return node;
}

JsonNode* JsonNode::findPath(const std::string& path)
{
    return const_cast<JsonNode*>(static_cast<const JsonNode*>(this)->findPath(path));
}

const JsonNode& JsonNode::at(size_t index) const
{
    if (mKind != Sequence) {
        ZV_LOG_ERROR("Trying to index into non-sequence node.");
        return undefinedNode;
    }
    if (index >= mSequence.size()) {
        ZV_LOG_ERROR("Index into sequence out of range.");
        return undefinedNode;
    }
    return *mSequence[index];
}

size_t JsonNode::size() const
{
    if (mKind == Mapping)
        return mMapping.size();
    if (mKind == Sequence)
        return mSequence.size();
    return 0;
}

const std::string& JsonNode::asString() const
{
    ZV_ASSERT_MSG(String == mScalarTag, "Json::asString(): Value type mismatch.");
    return mText;
}

double JsonNode::asDouble() const
{
    ZV_ASSERT_MSG(Double == mScalarTag, "Json::asDouble(): Value type mismatch.");
    return mValue.d;
}

uint64_t JsonNode::asUInt64() const
{
    ZV_ASSERT_MSG(Integer == mScalarTag || UnsignedInteger == mScalarTag,
                  "Json::asUInt64(): Value type mismatch.");
    return mValue.u;
}

std::string JsonNode::toString() const
{
    switch (mKind) {
    case Mapping:
        return "object";
    case Sequence:
        return "array";
    case Undefined:
        std::fputs("undefined\n", stdout);
        return "";
    default:
        break;
    }
    char buffer[64] = {};
    switch (mScalarTag) {
    case Null:
        return "null";
    case Bool:
        return mValue.b ? "true" : "false";
    case Integer:
        std::snprintf(buffer, sizeof(buffer), "%" PRId64, mValue.i);
        return buffer;
    case UnsignedInteger:
        std::snprintf(buffer, sizeof(buffer), "%" PRIu64, mValue.u);
        return buffer;
    case Double:
        std::snprintf(buffer, sizeof(buffer), "%.*g", 17, mValue.d);
        return buffer;
    case String:
        return "\"" + mText + "\"";
    default:
        return "";
    }
}

void JsonNode::error(const std::string& message, ErrorKind kind) const
{
    if (kind != OutOfBounds && kind != Runtime)
        return;
    ZV_LOG_ERROR("%s", message.c_str());
    if (!mThrowOnError)
        return;
    if (kind == OutOfBounds)
        throw hx::JsonOutOfBoundsError(message);
    throw hx::JsonRuntimeError(message);
}

bool JsonNode::requiredKeyNotFound(const std::string& key, bool result) const
{
    error("Required key not found: " + key, Runtime);
    return result;
}

void JsonNode::setNull()
{
    mKind = Scalar;
    mScalarTag = Null;
    mValue.u = 0;
}

void JsonNode::setBool(bool value)
{
    mKind = Scalar;
    mScalarTag = Bool;
    mValue.u = 0;
    mValue.b = value;
}

void JsonNode::setInt64(int64_t value)
{
    mKind = Scalar;
    mScalarTag = Integer;
    mValue.i = value;
}

void JsonNode::setUInt64(uint64_t value)
{
    mKind = Scalar;
    mScalarTag = UnsignedInteger;
    mValue.u = value;
}

void JsonNode::setDouble(double value)
{
    mKind = Scalar;
    mScalarTag = Double;
    mValue.d = value;
}

void JsonNode::setString(const char* text, size_t length)
{
    mKind = Scalar;
    mScalarTag = String;
    mValue.u = 0;
    mText.assign(text, length);
}

void JsonNode::append(JsonNode* child)
{
    mSequence.push_back(child);
}

bool JsonNode::insert(const std::string& key, JsonNode* child)
{
    // Looks up before making a member, so a duplicate costs no allocation.
    const auto result = mMapping.try_emplace(key, child);
    if (result.second)
        return true;
    if (mOwnsChildren == 1 && result.first->second != child) {
        JsonNode* old = result.first->second;
        result.first->second = child;
        delete old;
    } else {
        result.first->second = child;
    }
    return false;
}

const char* JsonNode::tagName(int tag)
{
    static const char* const kNames[] = {"NotScalar", "Null",   "Bool",  "Integer",
                                         "UnsignedInteger", "Double", "String"};
    return (tag >= 0 && tag <= String) ? kNames[tag] : "Unknown";
}

// ---- Conversion of one node -------------------------------------------------------

namespace {

// The checks shared by every scalar target: false when `node` holds no scalar value.
bool storableScalar(const JsonNode& node)
{
    switch (node.mKind) {
    case JsonNode::Sequence:
        node.error("Cannot store a sequence into a scalar type.", JsonNode::Runtime);
        return false;
    case JsonNode::Mapping:
        node.error("Cannot store a mapping into a scalar type.", JsonNode::Runtime);
        return false;
    case JsonNode::Scalar:
        break;
    default:
        node.error("Cannot store a value with an unrecognized type.", JsonNode::Runtime);
        return false;
    }
    if (node.mScalarTag == JsonNode::NotScalar || node.mScalarTag == JsonNode::Null) {
        node.error("Cannot store NULL type.", JsonNode::Runtime);
        return false;
    }
    return true;
}

template <typename T>
void wrongType(const JsonNode& node, T& out)
{
    out = T();
    node.error(std::string("Failed to store value: unexpected ") +
                   JsonNode::tagName(node.mScalarTag) + " type.",
               JsonNode::Runtime);
}

void outOfRange(const JsonNode& node)
{
    node.error("Failed to store value: value out of range.", JsonNode::OutOfBounds);
}

// Integers into an integral target with a range check against the target's limits.
template <typename T>
void storeIntegral(const JsonNode& node, T& out)
{
    if (!storableScalar(node))
        return;
    if (node.mScalarTag == JsonNode::Integer) {
        const int64_t value = node.mValue.i;
        const bool fits = std::is_signed<T>::value
                              ? (value >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                                 value <= static_cast<int64_t>(std::numeric_limits<T>::max()))
                              : (value >= 0 && static_cast<uint64_t>(value) <=
                                                   static_cast<uint64_t>(std::numeric_limits<T>::max()));
        if (fits)
            out = static_cast<T>(value);
        else
            outOfRange(node);
    } else if (node.mScalarTag == JsonNode::UnsignedInteger) {
        const uint64_t value = node.mValue.u;
        if (value <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
            out = static_cast<T>(value);
        else
            outOfRange(node);
    } else {
        wrongType(node, out);
    }
}

template <typename Map>
void storeMap(const JsonNode& node, Map& out)
{
    if (node.mKind != JsonNode::Mapping) {
        node.error("Cannot store non-mapping value into a mapping type.", JsonNode::Runtime);
        return;
    }
    out.clear();
    for (const auto& member : node.mMapping) {
        typename Map::mapped_type value{};
        member.second->store(value);
        out.emplace(member.first, value);
    }
}

}  // namespace

template <>
void JsonNode::store<bool>(bool& out) const
{
    if (!storableScalar(*this))
        return;
    switch (mScalarTag) {
    case Bool:
        out = mValue.b;
        break;
    case Integer:
    case UnsignedInteger:
        out = mValue.u != 0;
        break;
    default:
        wrongType(*this, out);
    }
}

template <>
void JsonNode::store<int>(int& out) const
{
    storeIntegral(*this, out);
}

template <>
void JsonNode::store<unsigned int>(unsigned int& out) const
{
    storeIntegral(*this, out);
}

template <>
void JsonNode::store<uint16_t>(uint16_t& out) const
{
    storeIntegral(*this, out);
}

template <>
void JsonNode::store<int64_t>(int64_t& out) const
{
    storeIntegral(*this, out);
}

template <>
void JsonNode::store<uint64_t>(uint64_t& out) const
{
    storeIntegral(*this, out);
}

template <>
void JsonNode::store<double>(double& out) const
{
    if (!storableScalar(*this))
        return;
    switch (mScalarTag) {
    case Integer:
        out = static_cast<double>(mValue.i);
        break;
    case UnsignedInteger:
        out = static_cast<double>(mValue.u);
        break;
    case Double:
        out = mValue.d;
        break;
    default:
        wrongType(*this, out);
    }
}

template <>
void JsonNode::store<std::string>(std::string& out) const
{
    if (!storableScalar(*this))
        return;
    if (mScalarTag == String)
        out = mText;
    else
        wrongType(*this, out);
}

template <>
void JsonNode::store<JsonNode::StringMap>(StringMap& out) const
{
    storeMap(*this, out);
}

template <>
void JsonNode::store<JsonNode::NumberMap>(NumberMap& out) const
{
    storeMap(*this, out);
}

// ---- Keyed reading ----------------------------------------------------------------

namespace {

template <typename T>
void checkValue(const JsonNode& node, const T& value, const JsonNode::Range<T>& range)
{
    if (!range.unchecked && (value < range.min || value > range.max))
        node.error("Value out of range.", JsonNode::OutOfBounds);
}

void checkValue(const JsonNode& node, const std::string& value, bool nonEmpty)
{
    if (nonEmpty && value.empty())
        node.error("String must not be empty.", JsonNode::OutOfBounds);
}

template <typename Map>
void checkValue(const JsonNode&, const Map&, JsonNode::NoCheck)
{
}

}  // namespace

template <typename T>
bool JsonNode::readMember(const std::string& key, const JsonNode& member, T& out,
                          const typename CheckOf<T>::type& check, bool wrapAll) const
{
    if (!mThrowOnError) {
        member.store(out);
        return true;
    }
    try {
        member.store(out);
        checkValue(*this, out, check);
    } catch (const hx::JsonOutOfBoundsError& e) {
        if (!wrapAll)
            throw;
        error("Failed to parse key: \"" + key + "\": " + e.what(), Runtime);
    } catch (const std::exception& e) {
        error("Failed to parse key: \"" + key + "\": " + e.what(), Runtime);
    }
    return true;
}

template <typename T>
bool JsonNode::get(const std::string& key, T& out, typename CheckOf<T>::type check) const
{
    const auto it = mMapping.find(key);
    if (it == mMapping.end())
        return false;
    return readMember(key, *it->second, out, check, false);
}

template <typename T>
bool JsonNode::getOrDefault(const std::string& key, T& out,
                            typename CheckOf<T>::value_type defaultValue,
                            typename CheckOf<T>::value_type nullValue,
                            typename CheckOf<T>::type check) const
{
    const auto it = mMapping.find(key);
    if (it == mMapping.end()) {
        out = std::move(defaultValue);
        return false;
    }
    if (it->second->mScalarTag == Null) {
        out = std::move(nullValue);
        return true;
    }
    return readMember(key, *it->second, out, check, true);
}

#define ZV_JSON_GETTERS(T)                                                                     \
    template bool JsonNode::get<T>(const std::string&, T&, CheckOf<T>::type) const;            \
    template bool JsonNode::getOrDefault<T>(const std::string&, T&, CheckOf<T>::value_type,    \
                                            CheckOf<T>::value_type, CheckOf<T>::type) const;

ZV_JSON_GETTERS(bool)
ZV_JSON_GETTERS(int)
ZV_JSON_GETTERS(unsigned int)
ZV_JSON_GETTERS(uint16_t)
ZV_JSON_GETTERS(int64_t)
ZV_JSON_GETTERS(uint64_t)
ZV_JSON_GETTERS(double)
ZV_JSON_GETTERS(std::string)
ZV_JSON_GETTERS(JsonNode::StringMap)
ZV_JSON_GETTERS(JsonNode::NumberMap)

#undef ZV_JSON_GETTERS

}  // namespace zv
