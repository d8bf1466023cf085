#include "jsonnode.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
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
    : mKind(kind), mOwnsChildren(ownsChildren), mThrowOnError(throwOnError), mMemory(memory)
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
    releaseContainers();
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
        for (const auto& member : node.mMapping)
            pending.push_back(member.second);
        node.releaseContainers();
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

void JsonNode::releaseContainers()
{
    if (mSequence.mData)
        mMemory->deallocate(mSequence.mData, mSequence.mCapacity * sizeof(JsonNode*),
                            alignof(JsonNode*));
    mSequence = Elements();
    if (mMapping.mData) {
        std::destroy(mMapping.mData, mMapping.mData + mMapping.mSize);
        mMemory->deallocate(mMapping.mData, mMapping.mCapacity * sizeof(Members::value_type),
                            alignof(Members::value_type));
    }
    mMapping = Members();
}

namespace {

uint32_t checkedCapacity(size_t capacity)
{
    if (capacity > std::numeric_limits<uint32_t>::max())
        throw std::length_error("JSON container too large");
    return static_cast<uint32_t>(capacity);
}

}  // namespace

void JsonNode::reserveElements(size_t capacity)
{
    if (capacity <= mSequence.mCapacity)
        return;
    const uint32_t newCapacity = checkedCapacity(capacity);
    auto* data = static_cast<JsonNode**>(
        mMemory->allocate(newCapacity * sizeof(JsonNode*), alignof(JsonNode*)));
    if (mSequence.mSize)
        std::memcpy(data, mSequence.mData, mSequence.mSize * sizeof(JsonNode*));
    if (mSequence.mData)
        mMemory->deallocate(mSequence.mData, mSequence.mCapacity * sizeof(JsonNode*),
                            alignof(JsonNode*));
    mSequence.mData = data;
    mSequence.mCapacity = newCapacity;
}

void JsonNode::reserveMembers(size_t capacity)
{
    if (capacity <= mMapping.mCapacity)
        return;
    const uint32_t newCapacity = checkedCapacity(capacity);
    auto* data = static_cast<Members::value_type*>(mMemory->allocate(
        newCapacity * sizeof(Members::value_type), alignof(Members::value_type)));
    if (mMapping.mData) {
        std::uninitialized_move(mMapping.mData, mMapping.mData + mMapping.mSize, data);
        std::destroy(mMapping.mData, mMapping.mData + mMapping.mSize);
        mMemory->deallocate(mMapping.mData, mMapping.mCapacity * sizeof(Members::value_type),
                            alignof(Members::value_type));
    }
    mMapping.mData = data;
    mMapping.mCapacity = newCapacity;
}

void JsonNode::setElements(JsonNode* const* children, size_t count)
{
    if (mSequence.mData)
        mMemory->deallocate(mSequence.mData, mSequence.mCapacity * sizeof(JsonNode*),
                            alignof(JsonNode*));
    mSequence = Elements();
    reserveElements(count);
    if (count)
        std::memcpy(mSequence.mData, children, count * sizeof(JsonNode*));
    mSequence.mSize = static_cast<uint32_t>(count);
}

void JsonNode::setMembers(Members::value_type* const* members, size_t count)
{
    if (mMapping.mData) {
        std::destroy(mMapping.mData, mMapping.mData + mMapping.mSize);
        mMemory->deallocate(mMapping.mData, mMapping.mCapacity * sizeof(Members::value_type),
                            alignof(Members::value_type));
    }
    mMapping = Members();
    reserveMembers(count);
    for (size_t i = 0; i < count; ++i)
        new (mMapping.mData + i) Members::value_type(std::move(*members[i]));
    mMapping.mSize = static_cast<uint32_t>(count);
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
    releaseContainers();
    mKind = other.mKind;
    mText = std::move(other.mText);
    if (mMemory->is_equal(*other.mMemory)) {
        mSequence = other.mSequence;
        mMapping = other.mMapping;
        other.mSequence = Elements();
        other.mMapping = Members();
    } else {
        // The containers live in the other node's memory: this node keeps its own.
        setElements(other.mSequence.mData, other.mSequence.mSize);
        reserveMembers(other.mMapping.mSize);
        std::uninitialized_move(other.mMapping.begin(), other.mMapping.end(), mMapping.mData);
        mMapping.mSize = other.mMapping.mSize;
        other.releaseContainers();
    }
    mOwnsChildren = other.mOwnsChildren;
    mThrowOnError = other.mThrowOnError;
    mScalarTag = other.mScalarTag;
    mValue = other.mValue;

    other.mKind = Undefined;
    other.mText.clear();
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
    target.releaseContainers();
    copyValue(*this, target);

    std::vector<std::pair<const JsonNode*, JsonNode*>> pending{{this, &target}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        to->reserveElements(from->mSequence.size());
        for (const JsonNode* child : from->mSequence) {
            auto* copy = new JsonNode;
            copyValue(*child, *copy);
            to->mSequence.mData[to->mSequence.mSize++] = copy;
            pending.emplace_back(child, copy);
        }
        // Already sorted and unique: appended in order.
        to->reserveMembers(from->mMapping.size());
        for (const auto& member : from->mMapping) {
            auto* copy = new JsonNode;
            copyValue(*member.second, *copy);
            new (to->mMapping.mData + to->mMapping.mSize) Members::value_type(member.first, copy);
            ++to->mMapping.mSize;
            pending.emplace_back(member.second, copy);
        }
    }
}

JsonNode::Members::const_iterator JsonNode::Members::lowerBound(std::string_view key) const
{
    return std::lower_bound(begin(), end(), key, [](const value_type& member, std::string_view k) {
        return std::string_view(member.first) < k;
    });
}

JsonNode::Members::const_iterator JsonNode::Members::find(std::string_view key) const
{
    const const_iterator it = lowerBound(key);
    return it != end() && std::string_view(it->first) == key ? it : end();
}

JsonNode::Members::iterator JsonNode::Members::find(std::string_view key)
{
    return const_cast<iterator>(static_cast<const Members*>(this)->find(key));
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
    if (mSequence.mSize == mSequence.mCapacity)
        reserveElements(mSequence.mCapacity ? size_t(mSequence.mCapacity) * 2 : 4);
    mSequence.mData[mSequence.mSize++] = child;
}

bool JsonNode::insert(const std::string& key, JsonNode* child)
{
    const size_t index = static_cast<size_t>(mMapping.lowerBound(key) - mMapping.begin());
    if (index == mMapping.mSize || mMapping.mData[index].first != key) {
        if (mMapping.mSize == mMapping.mCapacity)
            reserveMembers(mMapping.mCapacity ? size_t(mMapping.mCapacity) * 2 : 4);
        Members::value_type* const data = mMapping.mData;
        const size_t size = mMapping.mSize;
        if (index == size) {
            new (data + size) Members::value_type(key, child);
        } else {
            new (data + size) Members::value_type(std::move(data[size - 1]));
            std::move_backward(data + index, data + size - 1, data + size);
            data[index] = Members::value_type(key, child);
        }
        ++mMapping.mSize;
        return true;
    }
    JsonNode*& slot = mMapping.mData[index].second;
    if (mOwnsChildren == 1 && slot != child) {
        JsonNode* old = slot;
        slot = child;
        delete old;
    } else {
        slot = child;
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
