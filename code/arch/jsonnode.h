#pragma once
// The in-memory JSON document: every API response becomes a tree of these nodes.
// A node reports every problem through the logger and throws only when its throw
// flag is set; every node this system makes has the flag clear.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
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

    // The 16 bytes of a node, and of a key, behind each of the three views below,
    // which share them. Byte 0 says what they hold: a short text in place (from byte
    // 2, its length kept in the last byte), or a 32-bit size and a pointer (bytes 4 to
    // 7 and 8 to 15). A number or bool holds nothing and keeps its value where the
    // pointer would be. Byte 1 is the node's own (kind, tag and flags; zero in a key):
    // no change of what the payload holds touches it. Every view has exactly this one
    // member, so each can tell from the header whether it is the one in use and reads
    // as empty when it is not. Inline throughout: the reader fills millions of them.
    class Payload final {
    public:
        enum Holds : unsigned char { Nothing = 0, TextHeld = 1, ElementsHeld = 2, MembersHeld = 3 };
        static constexpr size_t kInPlaceAt = 2;  // where a short text starts
        // The longest text in place. The last byte holds how much shorter the text is,
        // so that it is the NUL after a text of this length.
        static constexpr size_t kInPlaceMax = 16 - kInPlaceAt - 1;

        Holds holds() const { return static_cast<Holds>(mBytes[0] & kHoldsMask); }
        bool holds(Holds what) const { return holds() == what; }
        uint32_t size() const
        {
            uint32_t size;
            std::memcpy(&size, mBytes + kSizeAt, sizeof(size));
            return size;
        }
        void* pointer() const
        {
            void* pointer;
            std::memcpy(&pointer, mBytes + kPointerAt, sizeof(pointer));
            return pointer;
        }
        bool inPlace() const { return (mBytes[0] & kInPlace) != 0; }
        // A text held in place: its bytes and its length.
        const char* inPlaceText() const { return reinterpret_cast<const char*>(mBytes + kInPlaceAt); }
        size_t inPlaceSize() const { return kInPlaceMax - mBytes[kLast]; }

    private:
        friend class JsonNode;
        static constexpr unsigned char kHoldsMask = 3;
        static constexpr unsigned char kInPlace = 4; // a short text in the payload itself
        static constexpr unsigned char kOwned = 8; // text or array given back with the node
        static constexpr unsigned char kExact = 16; // an owned array as large as its size
        static constexpr size_t kNodeAt = 1;
        static constexpr size_t kSizeAt = 4;
        static constexpr size_t kPointerAt = 8;  // also a number's value
        static constexpr size_t kLast = 15;

        bool has(unsigned char flag) const { return (mBytes[0] & flag) != 0; }
        void set(Holds what, unsigned char flags, uint32_t size, const void* pointer)
        {
            mBytes[0] = static_cast<unsigned char>(what | flags);
            mBytes[2] = mBytes[3] = 0;
            std::memcpy(mBytes + kSizeAt, &size, sizeof(size));
            std::memcpy(mBytes + kPointerAt, &pointer, sizeof(pointer));
        }
        void setSize(uint32_t size) { std::memcpy(mBytes + kSizeAt, &size, sizeof(size)); }
        // At most kInPlaceMax bytes; `text` must not lie in this payload.
        void setInPlace(const char* text, size_t length)
        {
            mBytes[0] = TextHeld | kInPlace;
            std::memset(mBytes + kInPlaceAt, 0, sizeof(mBytes) - kInPlaceAt);
            if (length)
                std::memcpy(mBytes + kInPlaceAt, text, length);
            mBytes[kLast] = static_cast<unsigned char>(kInPlaceMax - length);
        }
        // Holds nothing: what was held is not given back.
        void clear() { set(Nothing, 0, 0, nullptr); }
        // What `other` holds, in place of what this held (which is not given back).
        void replace(const Payload& other)
        {
            const unsigned char node = mBytes[kNodeAt];
            std::memcpy(mBytes, other.mBytes, sizeof(mBytes));
            mBytes[kNodeAt] = node;
        }
        uint64_t bits() const
        {
            uint64_t bits;
            std::memcpy(&bits, mBytes + kPointerAt, sizeof(bits));
            return bits;
        }
        void setBits(uint64_t bits) { std::memcpy(mBytes + kPointerAt, &bits, sizeof(bits)); }

        alignas(8) unsigned char mBytes[16] = {};
    };

    // The longest text a node or key holds in place.
    static constexpr size_t kInPlaceTextMax = Payload::kInPlaceMax;

    // The bytes of a String scalar or of a key, NUL-terminated (the text may hold NULs
    // of its own: size() counts them). Reads like a const std::string and converts to
    // one; a copy is a view of the same bytes and lives no longer than its node.
    class Text final {
    public:
        static constexpr size_t npos = std::string::npos;

        Text() = default;
        size_t size() const { return mPayload.holds(Payload::TextHeld) ? length() : 0; }
        bool empty() const { return size() == 0; }
        const char* data() const
        {
            if (!mPayload.holds(Payload::TextHeld))
                return "";
            return mPayload.inPlace() ? mPayload.inPlaceText() : static_cast<const char*>(mPayload.pointer());
        }
        const char* c_str() const { return data(); }
        const char* begin() const { return data(); }
        const char* end() const { return data() + size(); }
        char operator[](size_t index) const { return data()[index]; }
        char front() const { return data()[0]; }
        char back() const { return data()[size() - 1]; }
        std::string_view view() const { return {data(), size()}; }
        operator std::string_view() const { return view(); }
        operator std::string() const { return std::string(data(), size()); }

        template <typename... Args>
        size_t find(Args&&... args) const { return view().find(std::forward<Args>(args)...); }
        template <typename... Args>
        size_t rfind(Args&&... args) const { return view().rfind(std::forward<Args>(args)...); }
        template <typename... Args>
        size_t find_first_of(Args&&... args) const
        {
            return view().find_first_of(std::forward<Args>(args)...);
        }
        template <typename... Args>
        size_t find_first_not_of(Args&&... args) const
        {
            return view().find_first_not_of(std::forward<Args>(args)...);
        }
        std::string substr(size_t position = 0, size_t count = npos) const
        {
            return std::string(view().substr(position, count));
        }
        int compare(std::string_view other) const { return view().compare(other); }

        friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
        friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
        friend bool operator==(std::string_view a, const Text& b) { return a == b.view(); }
        friend bool operator!=(const Text& a, const Text& b) { return a.view() != b.view(); }
        friend bool operator!=(const Text& a, std::string_view b) { return a.view() != b; }
        friend bool operator!=(std::string_view a, const Text& b) { return a != b.view(); }
        friend bool operator<(const Text& a, const Text& b) { return a.view() < b.view(); }
        friend std::string operator+(const Text& a, const Text& b) { return std::string(a) += b.view(); }
        friend std::string operator+(const Text& a, std::string_view b) { return std::string(a) += b; }
        friend std::string operator+(std::string_view a, const Text& b)
        {
            return std::string(a) += b.view();
        }
        friend std::ostream& operator<<(std::ostream& stream, const Text& text);

    private:
        friend class JsonNode;
        // Valid when the payload holds a text.
        size_t length() const { return mPayload.inPlace() ? mPayload.inPlaceSize() : mPayload.size(); }
        Payload mPayload;
    };

    // The children of a Sequence, in document order. Read-only to users: a parsed
    // tree's array lives in the reader's pool, a built one's on the heap.
    class Elements final {
    public:
        using value_type = JsonNode*;
        using const_iterator = JsonNode* const*;
        using iterator = const_iterator;

        size_t size() const { return mPayload.holds(Payload::ElementsHeld) ? mPayload.size() : 0; }
        bool empty() const { return size() == 0; }
        JsonNode* operator[](size_t index) const { return begin()[index]; }
        const_iterator begin() const;
        const_iterator end() const { return begin() + size(); }

        Elements() = default;

    private:
        friend class JsonNode;
        Payload mPayload;
    };

    // The members of a Mapping, one per key, kept in one array sorted by key in byte
    // order: iteration yields the keys sorted and a lookup is a binary search.
    class Members final {
    public:
        using value_type = std::pair<Text, JsonNode*>;
        using iterator = value_type*;
        using const_iterator = const value_type*;

        size_t size() const { return mPayload.holds(Payload::MembersHeld) ? mPayload.size() : 0; }
        bool empty() const { return size() == 0; }
        iterator begin();
        iterator end() { return begin() + size(); }
        const_iterator begin() const;
        const_iterator end() const { return begin() + size(); }
        // end() when absent.
        const_iterator find(std::string_view key) const;
        iterator find(std::string_view key);

        Members() = default;

    private:
        friend class JsonNode;
        // The first member whose key is not below `key`.
        const_iterator lowerBound(std::string_view key) const;
        Payload mPayload;
    };

    JsonNode();
    // Inline, as is the destructor's test: a reader makes and ends hundreds of
    // thousands of nodes at a time, and a parsed node owns nothing. An owning node
    // (`ownsChildren` 1) deletes its children with itself.
    JsonNode(Kind kind, int ownsChildren, bool throwOnError)
    {
        setNodeByte(kind, NotScalar, ownsChildren == 1, throwOnError);
    }
    JsonNode(const char* text, int ownsChildren, bool throwOnError);
    ~JsonNode()
    {
        if (ownsChildren() || payload().has(Payload::kOwned))
            release();
    }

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

    union Value {
        bool b;
        int64_t i;
        uint64_t u;
        double d;
    };

    Kind kind() const { return static_cast<Kind>(nodeByte() & kKindMask); }
    ScalarTag scalarTag() const { return static_cast<ScalarTag>((nodeByte() >> kTagShift) & kTagMask); }
    // The value of a Bool, Integer, UnsignedInteger or Double scalar; zero for any
    // other node (whose payload bytes are a text or a pointer, not a value).
    Value value() const
    {
        Value value;
        value.u = payload().holds(Payload::Nothing) ? payload().bits() : 0;
        return value;
    }
    // Whether the node deletes its children with itself (a built tree) or not (a
    // parsed one, whose nodes die with their reader).
    bool ownsChildren() const { return (nodeByte() & kOwnsChildren) != 0; }
    bool throwsOnError() const { return (nodeByte() & kThrowOnError) != 0; }

    bool isUndefined() const { return kind() == Undefined; }
    bool isMapping() const { return kind() == Mapping; }
    bool isSequence() const { return kind() == Sequence; }
    bool isScalar() const { return kind() == Scalar; }
    bool isNull() const { return kind() == Scalar && scalarTag() == Null; }

    // Accessors for a scalar of the right tag; another tag logs an assertion and
    // returns the stored bytes read as the requested type.
    const Text& asString() const;
    double asDouble() const;
    uint64_t asUInt64() const;

    // For display only: strings are not escaped.
    std::string toString() const;

    // Zeroes the bytes of every string value in this tree (keys stay), in place:
    // a password or key read or built into it leaves no copy.
    void wipeStrings();

    // Logs `message` at Error, throws when the throw flag is set.
    void error(const std::string& message, ErrorKind kind) const;
    bool requiredKeyNotFound(const std::string& key, bool result) const;

    // Building (the reader and code that makes trees). Inline, for the reader.
    void setNull() { setScalar(Null, 0); }
    void setBool(bool value) { setScalar(Bool, value ? 1 : 0); }
    void setInt64(int64_t value) { setScalar(Integer, static_cast<uint64_t>(value)); }
    void setUInt64(uint64_t value) { setScalar(UnsignedInteger, value); }
    void setDouble(double value)
    {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof(bits));
        setScalar(Double, bits);
    }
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

    // The reader's forms: what does not fit in the node comes from `arena`, which
    // outlives the node and is never given anything back. The members' keys must be
    // keys made by makeKey with the same arena.
    void setString(const char* text, size_t length, std::pmr::memory_resource& arena);
    void setElements(JsonNode* const* children, size_t count, std::pmr::memory_resource& arena);
    void setMembers(Members::value_type* const* members, size_t count,
                    std::pmr::memory_resource& arena);
    // Writes the key into `key` itself: a key made elsewhere and copied in would be
    // read back before its bytes are written, which stalls the processor.
    static void makeKey(Text& key, const char* text, size_t length, std::pmr::memory_resource& arena);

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

    // A node is 16 bytes: a parsed response holds millions of them. The three views
    // share one payload; only the one that matches the node's kind is non-empty.
    union {
        Text mText{};
        Elements mSequence;
        Members mMapping;
    };

private:
    // Every change goes through mText's payload, so that it stays the union's member
    // in use; the views read theirs through the payload they all begin with.
    Payload& payload() { return mText.mPayload; }
    const Payload& payload() const { return mText.mPayload; }

    // The node byte: the kind in bits 0 and 1, the scalar tag in bits 2 to 4, then
    // the two flags.
    static constexpr unsigned char kKindMask = 3;
    static constexpr unsigned kTagShift = 2;
    static constexpr unsigned char kTagMask = 7;
    static constexpr unsigned char kOwnsChildren = 32;
    static constexpr unsigned char kThrowOnError = 64;
    unsigned char nodeByte() const { return payload().mBytes[Payload::kNodeAt]; }
    void setNodeByte(Kind kind, ScalarTag tag, bool ownsChildren, bool throwOnError)
    {
        payload().mBytes[Payload::kNodeAt] =
            static_cast<unsigned char>(kind | (tag << kTagShift) | (ownsChildren ? kOwnsChildren : 0) |
                                       (throwOnError ? kThrowOnError : 0));
    }
    void setKind(Kind kind, ScalarTag tag) { setNodeByte(kind, tag, ownsChildren(), throwsOnError()); }
    // Makes the node a scalar of `tag` holding `bits` as its value; whatever it held
    // (children included, when owned) is given back first.
    void setScalar(ScalarTag tag, uint64_t bits)
    {
        if (!payload().holds(Payload::Nothing))
            release();
        setKind(Scalar, tag);
        payload().setBits(bits);
    }

    // An owned array, exactly as large, of `count` null children or of members with
    // empty keys and null children, in place of the payload.
    JsonNode** makeElements(size_t count);
    Members::value_type* makeMembers(size_t count);
    // Makes `out` a text payload: in place when short, else a copy with its NUL from
    // the arena, or owned from the heap without one. Whatever `out` held is
    // overwritten, not given back; `text` must not lie in `out`.
    static void setTextPayload(Payload& out, const char* text, size_t length,
                               std::pmr::memory_resource* arena);
    // The key for an owned array: one in place stays, any other is copied to the heap.
    static Text ownedKey(const Text& key);
    // Gives back an owned text; one in place or in an arena has nothing to give back.
    static void releaseText(const Payload& text);
    // Gives back what the payload owns (texts, arrays, owned keys) and empties it.
    void releasePayload();
    // The destructor's work: the owned children, then the payload.
    void release();
    // Makes this node's payload an owned copy of `from` (keys and texts included).
    void copyPayload(const Payload& from);
    // The text into the payload: in place when short, else owned or from `arena`.
    void storeText(const char* text, size_t length, std::pmr::memory_resource* arena);
    // An owned array that can take one more child or member.
    void growElements();
    void growMembers();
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
