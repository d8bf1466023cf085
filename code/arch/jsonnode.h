#pragma once
// The in-memory JSON document: every API response becomes a tree of these nodes.
// A node reports every problem through the logger and throws only when its throw
// flag is set; every node this system makes has the flag clear.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory_resource>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hx {

class JsonRuntimeError final : public std::runtime_error {
public:
    explicit JsonRuntimeError(const std::string& message) : std::runtime_error(message) {}
};

class JsonOutOfBoundsError final : public std::logic_error {
public:
    explicit JsonOutOfBoundsError(const std::string& message) : std::logic_error(message) {}
};

}  // namespace hx

namespace zv {

class JsonNode final {
public:
    enum Kind : int { Undefined = 0, Mapping = 1, Sequence = 2, Scalar = 3 };
    enum ScalarTag : int {
        NotScalar = 0,
        Null = 1,
        Bool = 2,
        Integer = 3,          // signed 64-bit: negative JSON integers
        UnsignedInteger = 4,  // unsigned 64-bit: non-negative JSON integers
        Double = 5,
        String = 6,
    };
    enum ErrorKind : int { OutOfBounds = 0, Runtime = 1 };

    // The constraint of a numeric getter; `unchecked` true means no check.
    template <typename T>
    struct Range {
        T min;
        T max;
        bool unchecked;
        static Range any() { return {std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max(), true}; }
    };

    // The third argument of the keyed getters: a range for numbers and bool, a
    // non-empty flag for strings, nothing for maps.
    struct NoCheck {};
    template <typename T>
    struct CheckOf {
        using value_type = T;
        using type = Range<T>;
        static type none() { return Range<T>::any(); }
    };

    using StringMap = std::map<std::string, std::string>;
    using NumberMap = std::map<std::string, double>;

    // The children of a Sequence, in document order. Read-only to users: the node
    // fills them from its memory resource (the heap for nodes made with `new`, the
    // reader's arena for a parsed tree, so that a large response costs no
    // allocation per element).
    class Elements final {
    public:
        using value_type = JsonNode*;
        using const_iterator = JsonNode* const*;
        using iterator = const_iterator;

        size_t size() const { return mSize; }
        bool empty() const { return mSize == 0; }
        JsonNode* operator[](size_t index) const { return mData[index]; }
        const_iterator begin() const { return mData; }
        const_iterator end() const { return mData + mSize; }

        Elements() = default;

    private:
        friend class JsonNode;
        // Only the owning node may copy the handle; anyone else would alias its memory.
        Elements(const Elements&) = default;
        Elements& operator=(const Elements&) = default;
        JsonNode** mData = nullptr;
        uint32_t mSize = 0;
        uint32_t mCapacity = 0;
    };

    // The members of a Mapping, one per key, kept in one array sorted by key in byte
    // order: iteration yields the keys sorted and a lookup is a binary search.
    class Members final {
    public:
        using value_type = std::pair<std::string, JsonNode*>;
        using iterator = value_type*;
        using const_iterator = const value_type*;

        size_t size() const { return mSize; }
        bool empty() const { return mSize == 0; }
        iterator begin() { return mData; }
        iterator end() { return mData + mSize; }
        const_iterator begin() const { return mData; }
        const_iterator end() const { return mData + mSize; }
        // end() when absent.
        const_iterator find(std::string_view key) const;
        iterator find(std::string_view key);

        Members() = default;

    private:
        friend class JsonNode;
        // Only the owning node may copy the handle; anyone else would alias its memory.
        Members(const Members&) = default;
        Members& operator=(const Members&) = default;
        // The first member whose key is not below `key`.
        const_iterator lowerBound(std::string_view key) const;
        value_type* mData = nullptr;
        uint32_t mSize = 0;
        uint32_t mCapacity = 0;
    };

    JsonNode() = default;
    JsonNode(Kind kind, int ownsChildren, bool throwOnError);
    JsonNode(const char* text, int ownsChildren, bool throwOnError);
    // A node whose containers allocate from `memory`, which must outlive the node.
    JsonNode(Kind kind, int ownsChildren, bool throwOnError, std::pmr::memory_resource* memory);
    ~JsonNode();

    JsonNode(const JsonNode&) = delete;
    JsonNode& operator=(const JsonNode&) = delete;
    JsonNode(JsonNode&& other) noexcept;
    JsonNode& operator=(JsonNode&& other) noexcept;

    // Deep copy; `target` becomes an owning tree that outlives this node's reader.
    void copyTo(JsonNode& target) const;

    // Navigation: never throws.
    const JsonNode* find(const std::string& key) const;
    JsonNode* find(const std::string& key);
    const JsonNode* findPath(const std::string& path) const;
    JsonNode* findPath(const std::string& path);
    const JsonNode& at(size_t index) const;
    size_t size() const;

    bool isUndefined() const { return mKind == Undefined; }
    bool isMapping() const { return mKind == Mapping; }
    bool isSequence() const { return mKind == Sequence; }
    bool isScalar() const { return mKind == Scalar; }
    bool isNull() const { return mKind == Scalar && mScalarTag == Null; }

    // Accessors for a scalar of the right tag; another tag logs an assertion and
    // returns the stored bytes read as the requested type.
    const std::string& asString() const;
    double asDouble() const;
    uint64_t asUInt64() const;

    // For display only: strings are not escaped.
    std::string toString() const;

    // Logs `message` at Error, throws when the throw flag is set.
    void error(const std::string& message, ErrorKind kind) const;
    bool requiredKeyNotFound(const std::string& key, bool result) const;

    // Building (the reader and code that makes trees).
    void setNull();
    void setBool(bool value);
    void setInt64(int64_t value);
    void setUInt64(uint64_t value);
    void setDouble(double value);
    void setString(const char* text, size_t length);
    void setString(const std::string& text) { setString(text.data(), text.size()); }
    // Appends to a Sequence; an owning node takes ownership of `child`.
    void append(JsonNode* child);
    // Enters `child` under `key` of a Mapping, replacing (and, when owning, deleting)
    // a previous member. Returns false when the key was already present.
    bool insert(const std::string& key, JsonNode* child);
    // Replace all elements or members at once with exactly as much memory as they need
    // (the reader, which collects a container's children before it makes it). The
    // members are moved from, in the given order: their keys must be unique and in
    // byte order.
    void setElements(JsonNode* const* children, size_t count);
    void setMembers(Members::value_type* const* members, size_t count);

    // Conversion of this node into `out` (rules in jsonnode.cpp).
    template <typename T>
    void store(T& out) const;

    // Keyed reading: false when the key is absent (out unchanged), else true.
    template <typename T>
    bool get(const std::string& key, T& out,
             typename CheckOf<T>::type check = CheckOf<T>::none()) const;

    // `get` of a key the caller needs: an absent one is also reported through
    // requiredKeyNotFound.
    template <typename T>
    bool getRequired(const std::string& key, T& out) const
    {
        return get(key, out) || requiredKeyNotFound(key, false);
    }

    // Keyed reading with defaults: absent gives `defaultValue` and false, JSON null
    // gives `nullValue` and true.
    template <typename T>
    bool getOrDefault(const std::string& key, T& out,
                      typename CheckOf<T>::value_type defaultValue,
                      typename CheckOf<T>::value_type nullValue,
                      typename CheckOf<T>::type check = CheckOf<T>::none()) const;

    static const char* tagName(int tag);

    // The shared Undefined node: `at` returns it on errors, callers use it for a
    // missing node. Never modified.
    static const JsonNode undefinedNode;

    union Value {
        bool b;
        int64_t i;
        uint64_t u;
        double d;
    };

    int mKind = Undefined;
    std::string mText;
    Elements mSequence;
    Members mMapping;
    int mOwnsChildren = 1;
    bool mThrowOnError = false;
    int mScalarTag = NotScalar;
    Value mValue{};

private:
    // Where mSequence and mMapping live; never null.
    std::pmr::memory_resource* mMemory = std::pmr::new_delete_resource();

    void reserveElements(size_t capacity);
    void reserveMembers(size_t capacity);
    // Destroys the members' keys and gives both arrays back to mMemory.
    void releaseContainers();
    const JsonNode* findMember(std::string_view key) const;
    void deleteChildren();
    template <typename T>
    bool readMember(const std::string& key, const JsonNode& member, T& out,
                    const typename CheckOf<T>::type& check, bool wrapAll) const;
};

template <>
struct JsonNode::CheckOf<std::string> {
    using value_type = std::string;
    using type = bool;  // non-empty required
    static type none() { return false; }
};

template <>
struct JsonNode::CheckOf<JsonNode::StringMap> {
    using value_type = StringMap;
    using type = NoCheck;
    static type none() { return {}; }
};

template <>
struct JsonNode::CheckOf<JsonNode::NumberMap> {
    using value_type = NumberMap;
    using type = NoCheck;
    static type none() { return {}; }
};

// The conversions that exist; their rules are in jsonnode.cpp.
template <> void JsonNode::store<bool>(bool& out) const;
template <> void JsonNode::store<int>(int& out) const;
template <> void JsonNode::store<unsigned int>(unsigned int& out) const;
template <> void JsonNode::store<uint16_t>(uint16_t& out) const;
template <> void JsonNode::store<int64_t>(int64_t& out) const;
template <> void JsonNode::store<uint64_t>(uint64_t& out) const;
template <> void JsonNode::store<double>(double& out) const;
template <> void JsonNode::store<std::string>(std::string& out) const;
template <> void JsonNode::store<JsonNode::StringMap>(StringMap& out) const;
template <> void JsonNode::store<JsonNode::NumberMap>(NumberMap& out) const;

}  // namespace zv
