/*
 * Stores, copies, searches and converts the nodes of a JSON tree, each holding a number, a text,
 * an array of child pointers or an array of keyed children. Texts and arrays lie either in an
 * arena, which the node never frees, or on the heap, marked kOwned and freed by releasePayload.
 * Freeing an array does not delete the children it lists; deleteChildren does that and has to run
 * first. Keyed children must stay sorted, since lookup is a binary search. The keyed readers find
 * a member, convert it through store and send failures to error, which holds or logs them and may
 * throw.
 */
#include "jsonnode.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <type_traits>

#include "debug.h"
#include "heldjsonerrors.h"

namespace zv {

static_assert(sizeof(JsonNode) == 16, "a node is kept to 16 bytes: a response holds millions");

// at() returns a reference to this node when it has no element to give, so its callers need no
// null check.
const JsonNode JsonNode::undefinedNode;

namespace {

using Member = JsonNode::Members::value_type;
using Payload = JsonNode::Payload;

uint32_t checkedSize(size_t size)
{
    // A payload counts in 32 bits; without this test a size of 4294967296 would be stored as 0.
    if (size > std::numeric_limits<uint32_t>::max())
        throw std::length_error("JSON value too large");
    return static_cast<uint32_t>(size);
}

// The capacity of an owned array that grows by appending: four, then doubled.
size_t grownCapacity(size_t size)
{
    // The capacity is not recorded in the node: the grow functions work it out again from the
    // element count, so allocation and the test for room must both use this function. A size of 3
    // gives 4, 5 gives 8 and 9 gives 16.
    size_t capacity = 4;
    while (capacity < size)
        capacity *= 2;
    return capacity;
}

// Memory for a text or an array: from the arena, or owned from the heap without one.
void* allocate(size_t bytes, size_t alignment, std::pmr::memory_resource* arena)
{
    // The heap path can ignore the alignment, as plain operator new already suits every
    // fundamental type.
    return arena ? arena->allocate(bytes, alignment) : ::operator new(bytes);
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const JsonNode::Text& text)
{
    return stream << text.view();
}

JsonNode::Elements::const_iterator JsonNode::Elements::begin() const
{
    // A payload of another sort gives null and thus an empty range, which lets deleteChildren walk
    // both the sequence and the mapping of a node without asking for its kind.
    return mPayload.holds(Payload::ElementsHeld) ? static_cast<JsonNode* const*>(mPayload.pointer())
                                                 : nullptr;
}

JsonNode::Members::const_iterator JsonNode::Members::begin() const
{
    return mPayload.holds(Payload::MembersHeld) ? static_cast<const_iterator>(mPayload.pointer())
                                                : nullptr;
}

JsonNode::Members::iterator JsonNode::Members::begin()
{
    return const_cast<iterator>(static_cast<const Members*>(this)->begin());
}

JsonNode::JsonNode()
{
    // The neutral state: undefined, owning its children and not throwing. A node that was moved
    // from is put back into it.
    setNodeByte(Undefined, NotScalar, true, false);
}

JsonNode::JsonNode(const char* text, int ownsChildren, bool throwOnError)
{
    // Exactly 1 means ownership; any other number leaves the children to someone else. A null text
    // makes an empty string node, not a JSON null.
    setNodeByte(Scalar, String, ownsChildren == 1, throwOnError);
    if (text)
        storeText(text, std::strlen(text), nullptr);
}

void JsonNode::release()
{
    deleteChildren();
    releasePayload();
}

// Iterative, so that a deeply nested document cannot exhaust the stack when its
// copy is destroyed.
void JsonNode::deleteChildren()
{
    if (!ownsChildren())
        return;
    std::vector<JsonNode*> pending;
    // Queues the children of a node and then drops its payload, so that a node no longer lists
    // children by the time it is deleted; otherwise they could be deleted twice. For [1, [2]] the
    // queue holds 1 and the inner array, then the inner array is replaced by 2.
    auto takeChildren = [&pending](JsonNode& node) {
        for (JsonNode* child : node.mSequence)
            pending.push_back(child);
        for (const auto& member : node.mMapping)
            pending.push_back(member.second);
        node.releasePayload();
    };
    takeChildren(*this);
    while (!pending.empty()) {
        JsonNode* node = pending.back();
        pending.pop_back();
        // Slots start out as null and stay so when filling an array stops half-way.
        if (!node)
            continue;
        // A node that does not own its children is deleted alone, and they live on.
        if (node->ownsChildren())
            takeChildren(*node);
        delete node;
    }
}

void JsonNode::releasePayload()
{
    Payload& held = payload();
    // Memory of an arena is not freed here; the payload merely forgets it. Child nodes are not
    // touched in either case.
    if (held.has(Payload::kOwned)) {
        switch (held.holds()) {
        case Payload::TextHeld:
            releaseText(held);
            break;
        case Payload::ElementsHeld:
            ::operator delete(held.pointer());
            break;
        case Payload::MembersHeld: {
            auto* members = static_cast<Member*>(held.pointer());
            // A key may have heap memory of its own, reachable only through this array, so the
            // keys go before the array does.
            for (uint32_t i = 0; i < held.size(); ++i)
                releaseText(members[i].first.mPayload);
            std::destroy(members, members + held.size());
            ::operator delete(members);
            break;
        }
        case Payload::Nothing:
            break;
        }
    }
    held.clear();
}

void JsonNode::setTextPayload(Payload& out, const char* text, size_t length,
                              std::pmr::memory_resource* arena)
{
    // A short text is kept inside the payload itself and needs no memory from anywhere.
    if (length <= JsonNode::kInPlaceTextMax) {
        out.setInPlace(text, length);
        return;
    }
    // Checked before allocating, so that a refused length leaves nothing behind to free.
    const uint32_t size = checkedSize(length);
    // The extra byte holds the terminator and is not part of the stored size.
    auto* copy = static_cast<char*>(allocate(length + 1, 1, arena));
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    // Arena text is not marked as owned, which is what keeps releaseText from handing it to the
    // heap.
    out.set(Payload::TextHeld, arena ? 0 : Payload::kOwned, size, copy);
}

// The copy never depends on an arena. Whoever stores it must see that releaseText is called on it,
// because the copies of a Text share their memory and do not count each other.
JsonNode::Text JsonNode::ownedKey(const Text& key)
{
    Text copy;
    if (key.mPayload.inPlace())
        copy.mPayload = key.mPayload;
    else
        setTextPayload(copy.mPayload, key.data(), key.size(), nullptr);
    return copy;
}

void JsonNode::releaseText(const Payload& text)
{
    // Texts kept in place or in an arena pass through unchanged, so this may be called on any key.
    if (text.holds(Payload::TextHeld) && text.has(Payload::kOwned))
        ::operator delete(text.pointer());
}

void JsonNode::storeText(const char* text, size_t length, std::pmr::memory_resource* arena)
{
    // A node that holds nothing (every node the reader fills) takes the text at once.
    if (payload().holds(Payload::Nothing)) {
        setTextPayload(payload(), text, length, arena);
        return;
    }
    // Else the new text first: `text` may be this node's own. What the node held goes,
    // owned children included.
    Payload stored;
    // If this throws, the node still has its old value.
    setTextPayload(stored, text, length, arena);
    deleteChildren();
    releasePayload();
    payload().replace(stored);
}

void JsonNode::makeKey(Text& key, const char* text, size_t length, std::pmr::memory_resource& arena)
{
    setTextPayload(key.mPayload, text, length, &arena);
}

JsonNode** JsonNode::makeElements(size_t count)
{
    const uint32_t size = checkedSize(count);
    // Drops the old array but not the children in it; a caller that wants them gone calls
    // deleteChildren first. With a count of zero the node is left holding nothing.
    releasePayload();
    if (!count)
        return nullptr;
    auto* data = static_cast<JsonNode**>(::operator new(count * sizeof(JsonNode*)));
    std::fill_n(data, count, nullptr);
    // kExact says that there is no spare slot, so the next append has to move to a larger array.
    payload().set(Payload::ElementsHeld, Payload::kOwned | Payload::kExact, size, data);
    return data;
}

JsonNode::Members::value_type* JsonNode::makeMembers(size_t count)
{
    const uint32_t size = checkedSize(count);
    releasePayload();
    if (!count)
        return nullptr;
    auto* data = static_cast<Member*>(::operator new(count * sizeof(Member)));
    // The memory is raw, so each slot needs a constructed member before callers may assign to it.
    // Empty members also let an array that is filled only in part be destroyed.
    std::uninitialized_fill_n(data, count, Member());
    payload().set(Payload::MembersHeld, Payload::kOwned | Payload::kExact, size, data);
    return data;
}

void JsonNode::setElements(JsonNode* const* children, size_t count)
{
    // The pointers are taken as they are: the children are not cloned.
    if (JsonNode** data = makeElements(count))
        std::copy_n(children, count, data);
}

void JsonNode::setElements(JsonNode* const* children, size_t count, std::pmr::memory_resource& arena)
{
    const uint32_t size = checkedSize(count);
    releasePayload();
    if (!count)
        return;
    void* data = arena.allocate(count * sizeof(JsonNode*), alignof(JsonNode*));
    std::memcpy(data, children, count * sizeof(JsonNode*));
    // Without the kOwned flag releasePayload leaves the array to its arena, so the node must not
    // be read after the arena has gone.
    payload().set(Payload::ElementsHeld, 0, size, data);
}

// The members come as pointers in the order in which they are to be stored. Nothing is sorted
// here, so that order must already be by key with no key twice, or find will miss members.
void JsonNode::setMembers(Members::value_type* const* members, size_t count)
{
    Member* const data = makeMembers(count);
    for (size_t i = 0; i < count; ++i) {
        Member& from = *members[i];
        // An owned key changes hands; any other is copied, as an owned array holds
        // only keys of its own.
        data[i].first = from.first.mPayload.has(Payload::kOwned) ? from.first : ownedKey(from.first);
        data[i].second = from.second;
        // The source lets go of its key, so that the same text is not released from two places.
        from.first = Text();
    }
}

void JsonNode::setMembers(Members::value_type* const* members, size_t count,
                          std::pmr::memory_resource& arena)
{
    const uint32_t size = checkedSize(count);
    releasePayload();
    if (!count)
        return;
    auto* data = static_cast<Member*>(arena.allocate(count * sizeof(Member), alignof(Member)));
    // Keys are copied with their pointers, not their characters. As the array is not owned,
    // nothing releases them later, so they have to be in place or in the arena.
    for (size_t i = 0; i < count; ++i)
        new (data + i) Member(*members[i]);
    payload().set(Payload::MembersHeld, 0, size, data);
}

void JsonNode::copyPayload(const Payload& from)
{
    switch (from.holds()) {
    case Payload::TextHeld: {
        // A temporary view of the same payload, used to reach the characters; the copying happens
        // in storeText.
        Text text;
        text.mPayload = from;
        storeText(text.data(), text.size(), nullptr);
        break;
    }
    case Payload::ElementsHeld: {
        Elements elements;
        elements.mPayload = from;
        setElements(elements.begin(), elements.size());
        break;
    }
    case Payload::MembersHeld: {
        Members members;
        members.mPayload = from;
        std::vector<Member*> order;
        order.reserve(members.size());
        // setMembers empties the keys it is given, so it gets copies of the members and the source
        // array keeps its own.
        std::vector<Member> copies(members.begin(), members.end());
        for (Member& member : copies)
            order.push_back(&member);
        // Arena keys are copied by setMembers, and the originals stay the arena's.
        setMembers(order.data(), order.size());
        break;
    }
    case Payload::Nothing:
        releasePayload();
        break;
    }
}

// Makes room for one more child without changing the count, which is left to append. An array in
// an arena, or one without a spare slot, is replaced by a larger one on the heap.
void JsonNode::growElements()
{
    const Payload& held = payload();
    const size_t size = mSequence.size();
    const bool owned = held.holds(Payload::ElementsHeld) && held.has(Payload::kOwned);
    // An exact array is always full, since its size is compared with itself. A grown one with 3
    // children has room (3 < 4); with 4 it is full, and the new capacity is that for 5, which is
    // 8.
    if (owned && size < (held.has(Payload::kExact) ? size : grownCapacity(size)))
        return;
    // Called for its exception alone, before anything has been allocated or changed.
    checkedSize(size + 1);
    auto* data = static_cast<JsonNode**>(::operator new(grownCapacity(size + 1) * sizeof(JsonNode*)));
    if (size)
        std::memcpy(data, mSequence.begin(), size * sizeof(JsonNode*));
    // Frees the old array after its pointers have been copied; the children now belong to the new
    // one.
    releasePayload();
    payload().set(Payload::ElementsHeld, Payload::kOwned, static_cast<uint32_t>(size), data);
}

void JsonNode::growMembers()
{
    const Payload held = payload();
    const size_t size = mMapping.size();
    const bool owned = held.holds(Payload::MembersHeld) && held.has(Payload::kOwned);
    // The same test for room as in growElements.
    if (owned && size < (held.has(Payload::kExact) ? size : grownCapacity(size)))
        return;
    checkedSize(size + 1);
    const size_t capacity = grownCapacity(size + 1);
    auto* data = static_cast<Member*>(::operator new(capacity * sizeof(Member)));
    Member* const old = mMapping.begin();
    for (size_t i = 0; i < size; ++i) {
        // The keys of an owned array move along; those of an arena are copied.
        if (owned) {
            // Both arrays refer to the same key texts for a moment. That is why the old one is
            // later freed directly: releasePayload would free the texts too.
            new (data + i) Member(old[i]);
        } else {
            try {
                new (data + i) Member(ownedKey(old[i].first), old[i].second);
            } catch (...) {
                // Undoes the key copies made so far; the node still points to its old array and
                // stays usable.
                for (size_t j = 0; j < i; ++j)
                    releaseText(data[j].first.mPayload);
                ::operator delete(data);
                throw;
            }
        }
    }
    if (owned)
        ::operator delete(old);  // the keys now belong to the new array
    payload().set(Payload::MembersHeld, Payload::kOwned, static_cast<uint32_t>(size), data);
}

JsonNode::JsonNode(JsonNode&& other) noexcept : JsonNode()
{
    *this = std::move(other);
}

JsonNode& JsonNode::operator=(JsonNode&& other) noexcept
{
    if (this == &other)
        return *this;
    // The old content goes first, so the payload is empty when the new one arrives and nothing is
    // left without an owner.
    deleteChildren();
    releasePayload();
    const Payload& from = other.payload();
    // A number's value moves with the payload that holds nothing.
    if (from.has(Payload::kOwned) || from.inPlace() || from.holds(Payload::Nothing)) {
        payload().replace(from);
        other.payload().clear();
    } else {
        // The other node's text or array is in its reader's arena: this node keeps a
        // copy of its own.
        copyPayload(from);
        other.releasePayload();
    }
    // Ownership of the children comes along with the list, so the other node's flags are read
    // before they are reset on the next line.
    setNodeByte(other.kind(), other.scalarTag(), other.ownsChildren(), other.throwsOnError());
    other.setNodeByte(Undefined, NotScalar, true, false);
    return *this;
}

// Makes a deep copy whose texts, arrays and nodes are all on the heap, so it can outlive the
// source's arena. The target must not be this node or part of its tree, as its old content is
// removed before this one is read.
void JsonNode::copyTo(JsonNode& target) const
{
    // Iterative for the same reason as the destructor.
    auto copyValue = [](const JsonNode& from, JsonNode& to) {
        // The copy owns its children even if the source does not, because each of them is newly
        // made.
        to.setNodeByte(from.kind(), from.scalarTag(), true, from.throwsOnError());
        if (from.payload().holds(Payload::TextHeld))
            to.storeText(from.mText.data(), from.mText.size(), nullptr);
        else if (from.payload().holds(Payload::Nothing))
            to.payload().setBits(from.payload().bits());
    };
    target.deleteChildren();
    target.releasePayload();
    copyValue(*this, target);

    // Only containers with children wait on the stack: a long flat array adds nothing.
    std::vector<std::pair<const JsonNode*, JsonNode*>> pending{{this, &target}};
    auto copyOf = [&pending, &copyValue](const JsonNode& from) {
        // Held by a unique_ptr until the entry is queued, so it is not lost if the vector fails to
        // grow.
        auto copy = std::make_unique<JsonNode>();
        copyValue(from, *copy);
        if (from.size() != 0)
            pending.emplace_back(&from, copy.get());
        return copy.release();
    };
    // For {"a": [1, 2]} the first round makes key "a" with a still empty sequence and queues that
    // node; the second fills its two slots, and as numbers have no children the loop ends.
    while (!pending.empty()) {
        // Taken by value, because the entry disappears with pop_back and copyOf pushes onto the
        // same vector.
        const auto [from, to] = pending.back();
        pending.pop_back();
        // Every slot is empty until its copy exists, so that a failure part-way leaves
        // a tree that can be destroyed.
        if (const size_t count = from->mSequence.size()) {
            JsonNode** slots = to->makeElements(count);
            for (size_t i = 0; i < count; ++i)
                slots[i] = copyOf(*from->mSequence[i]);
        }
        if (const size_t count = from->mMapping.size()) {
            // Already sorted and unique: copied in order.
            Member* slots = to->makeMembers(count);
            for (size_t i = 0; i < count; ++i) {
                const Member& member = from->mMapping.begin()[i];
                slots[i].first = ownedKey(member.first);
                slots[i].second = copyOf(*member.second);
            }
        }
    }
}

JsonNode::Members::const_iterator JsonNode::Members::lowerBound(std::string_view key) const
{
    // Gives the first member whose key is not smaller, which is also where a new key belongs:
    // among "a" and "c", "b" leads to index 1.
    return std::lower_bound(begin(), end(), key, [](const value_type& member, std::string_view k) {
        return member.first.view() < k;
    });
}

JsonNode::Members::const_iterator JsonNode::Members::find(std::string_view key) const
{
    const const_iterator it = lowerBound(key);
    // The lower bound may be the next larger key, so equality is tested as well.
    return it != end() && it->first.view() == key ? it : end();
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
    // A wrong kind is logged and gives null without throwing, whatever the node's throw setting.
    // The caller cannot tell it from a missing key by the result.
    if (kind() != Mapping) {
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
    // For "a/b" the first round looks up "a" and moves begin to 2, the second finds no further
    // slash and looks up "b". A missing step makes the node null and ends the loop. An empty path
    // looks up the empty key, and a key that contains a slash cannot be reached this way.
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
    if (kind() != Sequence) {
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
    if (kind() == Mapping)
        return mMapping.size();
    if (kind() == Sequence)
        return mSequence.size();
    // Scalars and undefined nodes count as empty, which copyTo uses to queue just the containers
    // with children.
    return 0;
}

const JsonNode::Text& JsonNode::asString() const
{
    // Unless assertions abort, a mismatch is reported and the text is returned all the same, so
    // callers should know the tag beforehand.
    ZV_ASSERT_MSG(String == scalarTag(), "Json::asString(): Value type mismatch.");
    return mText;
}

double JsonNode::asDouble() const
{
    ZV_ASSERT_MSG(Double == scalarTag(), "Json::asDouble(): Value type mismatch.");
    // The stored bits are read without conversion; for an integer node use store<double>, which
    // converts.
    return value().d;
}

uint64_t JsonNode::asUInt64() const
{
    ZV_ASSERT_MSG(Integer == scalarTag() || UnsignedInteger == scalarTag(),
                  "Json::asUInt64(): Value type mismatch.");
    // A signed value is not checked for its sign: -1 comes back as 18446744073709551615, whereas
    // store<uint64_t> refuses it.
    return value().u;
}

void JsonNode::wipeStrings()
{
    switch (kind()) {
    case Scalar:
        // Only values are overwritten, not the keys of a mapping. The length stays, so the text
        // then reads as that many zero bytes.
        if (scalarTag() == String && !mText.empty()) {
            // The text is this node's own bytes or memory of its tree (a reader's
            // pool or the heap), never shared with another node.
            explicit_bzero(const_cast<char*>(mText.data()), mText.size());
        }
        break;
    case Sequence:
        for (JsonNode* child : mSequence)
            child->wipeStrings();
        break;
    case Mapping:
        for (auto& member : mMapping)
            member.second->wipeStrings();
        break;
    case Undefined:
        break;
    }
}

std::string JsonNode::toString() const
{
    switch (kind()) {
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
    switch (scalarTag()) {
    case Null:
        return "null";
    case Bool:
        return value().b ? "true" : "false";
    case Integer:
        std::snprintf(buffer, sizeof(buffer), "%" PRId64, value().i);
        return buffer;
    case UnsignedInteger:
        std::snprintf(buffer, sizeof(buffer), "%" PRIu64, value().u);
        return buffer;
    case Double:
        // 17 significant digits are enough to read back the identical double, at the price of
        // longer texts: 0.1 becomes 0.10000000000000001.
        std::snprintf(buffer, sizeof(buffer), "%.*g", 17, value().d);
        return buffer;
    case String:
        // The text is put between quotes as it is, without escaping, so the result is meant for
        // display and not as JSON.
        return "\"" + mText + "\"";
    default:
        return "";
    }
}

void JsonNode::error(const std::string& message, ErrorKind kind) const
{
    if (kind != OutOfBounds && kind != Runtime)
        return;
    // Reported before the throw, so an exception that is caught still leaves its message. The text
    // goes through "%s" because it may contain percent signs from a key.
    if (!HeldJsonErrors::hold(message))
        ZV_LOG_ERROR("%s", message.c_str());
    // Without the throw flag control returns to the caller, so each caller has to carry on
    // sensibly after an error.
    if (!throwsOnError())
        return;
    if (kind == OutOfBounds)
        throw hx::JsonOutOfBoundsError(message);
    throw hx::JsonRuntimeError(message);
}

bool JsonNode::requiredKeyNotFound(const std::string& key, bool result) const
{
    error("Required key not found: " + key, Runtime);
    // Passes the caller's result through, so that a report and a return fit in one statement; a
    // throwing node does not get here.
    return result;
}

void JsonNode::setString(const char* text, size_t length)
{
    storeText(text, length, nullptr);
    // The kind changes after the text is in place, so a failed allocation leaves kind and content
    // matching.
    setKind(Scalar, String);
}

void JsonNode::setString(const char* text, size_t length, std::pmr::memory_resource& arena)
{
    storeText(text, length, &arena);
    setKind(Scalar, String);
}

void JsonNode::append(JsonNode* child)
{
    growElements();
    Payload& held = payload();
    const uint32_t size = held.size();
    // The array is looked up after growing, since growElements may have replaced it. The child is
    // stored as a pointer and not copied.
    static_cast<JsonNode**>(held.pointer())[size] = child;
    held.setSize(size + 1);
}

bool JsonNode::insert(const std::string& key, JsonNode* child)
{
    // Kept as an index because growMembers may move the array, which would leave an iterator
    // dangling.
    const size_t index = static_cast<size_t>(mMapping.lowerBound(key) - mMapping.begin());
    const size_t size = mMapping.size();
    if (index < size && mMapping.begin()[index].first == key) {
        JsonNode*& slot = mMapping.begin()[index].second;
        // Inserting the child that is already there must not delete it. A node that does not own
        // its children just drops the old pointer.
        if (ownsChildren() && slot != child) {
            JsonNode* old = slot;
            slot = child;
            delete old;
        } else {
            slot = child;
        }
        return false;
    }
    Text ownKey;
    // The key is copied before the array grows; if growing then fails, the copy is released and
    // the mapping is unchanged.
    setTextPayload(ownKey.mPayload, key.data(), key.size(), nullptr);
    try {
        growMembers();
    } catch (...) {
        releaseText(ownKey.mPayload);
        throw;
    }
    Member* const data = mMapping.begin();
    if (index == size) {
        new (data + size) Member(ownKey, child);
    } else {
        // The slot past the end is raw memory and has to be constructed, while the others are
        // assigned. Inserting "b" into a, c, d gives index 1: d is constructed in slot 3, c moves
        // to slot 2 and "b" takes slot 1. The overwritten keys are not released, as they live on
        // one slot higher.
        new (data + size) Member(data[size - 1]);
        std::move_backward(data + index, data + size - 1, data + size);
        data[index] = Member(ownKey, child);
    }
    payload().setSize(static_cast<uint32_t>(size + 1));
    return true;
}

const char* JsonNode::tagName(int tag)
{
    // Indexed by the tag's number, so the order must follow that of the tags.
    static const char* const kNames[] = {"NotScalar", "Null",   "Bool",  "Integer",
                                         "UnsignedInteger", "Double", "String"};
    return (tag >= 0 && tag <= String) ? kNames[tag] : "Unknown";
}

// ---- Conversion of one node -------------------------------------------------------

namespace {

// The checks shared by every scalar target: false when `node` holds no scalar value.
bool storableScalar(const JsonNode& node)
{
    switch (node.kind()) {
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
    if (node.scalarTag() == JsonNode::NotScalar || node.scalarTag() == JsonNode::Null) {
        node.error("Cannot store NULL type.", JsonNode::Runtime);
        return false;
    }
    return true;
}

template <typename T>
void wrongType(const JsonNode& node, T& out)
{
    // A wrong type resets the target to zero or empty, unlike a null or an out-of-range number,
    // which leaves it as it was.
    out = T();
    node.error(std::string("Failed to store value: unexpected ") +
                   JsonNode::tagName(node.scalarTag()) + " type.",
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
    if (node.scalarTag() == JsonNode::Integer) {
        const int64_t value = node.value().i;
        // A signed target compares both limits as int64_t. An unsigned one refuses negatives
        // first, since -1 cast to unsigned would look like a huge valid number. Thus uint16_t
        // takes 65535 and refuses both 65536 and -1.
        const bool fits = std::is_signed<T>::value
                              ? (value >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                                 value <= static_cast<int64_t>(std::numeric_limits<T>::max()))
                              : (value >= 0 && static_cast<uint64_t>(value) <=
                                                   static_cast<uint64_t>(std::numeric_limits<T>::max()));
        if (fits)
            out = static_cast<T>(value);
        else
            outOfRange(node);
    } else if (node.scalarTag() == JsonNode::UnsignedInteger) {
        const uint64_t value = node.value().u;
        // Matters for signed targets too: 9223372036854775808 does not fit int64_t and is refused.
        if (value <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
            out = static_cast<T>(value);
        else
            outOfRange(node);
    } else {
        // Doubles end up here even when they are whole: 1.0 is not stored into an integer.
        wrongType(node, out);
    }
}

template <typename Map>
void storeMap(const JsonNode& node, Map& out)
{
    if (node.kind() != JsonNode::Mapping) {
        node.error("Cannot store non-mapping value into a mapping type.", JsonNode::Runtime);
        return;
    }
    // Cleared after the kind check, so a node that is no mapping leaves the target's entries
    // alone.
    out.clear();
    for (const auto& member : node.mMapping) {
        typename Map::mapped_type value{};
        // If a member fails without throwing, its key is still added, with the value it started
        // with or was reset to. If it throws, the target holds the members before it.
        member.second->store(value);
        out.emplace(std::string(member.first), value);
    }
}

}  // namespace

template <>
void JsonNode::store<bool>(bool& out) const
{
    if (!storableScalar(*this))
        return;
    switch (scalarTag()) {
    case Bool:
        out = value().b;
        break;
    case Integer:
    case UnsignedInteger:
        // Reading the unsigned form serves both tags, because a negative number also has bits set.
        out = value().u != 0;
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
    switch (scalarTag()) {
    case Integer:
        // Integers beyond 2^53 are rounded: 9007199254740993 becomes 9007199254740992.
        out = static_cast<double>(value().i);
        break;
    case UnsignedInteger:
        out = static_cast<double>(value().u);
        break;
    case Double:
        out = value().d;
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
    if (scalarTag() == String)
        out.assign(mText.data(), mText.size());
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
    // Both limits are themselves allowed. The node passed here is the parent, so its throw flag
    // decides, not the member's.
    if (!range.unchecked && (value < range.min || value > range.max))
        node.error("Value out of range.", JsonNode::OutOfBounds);
}

void checkValue(const JsonNode& node, const std::string& value, bool nonEmpty)
{
    if (nonEmpty && value.empty())
        node.error("String must not be empty.", JsonNode::OutOfBounds);
}

// Maps have nothing to check; this overload lets readMember make the same call for each type.
template <typename Map>
void checkValue(const JsonNode&, const Map&, JsonNode::NoCheck)
{
}

}  // namespace

// Converts a member that was found and, on a throwing node, checks its value and adds the key to
// error messages. True means that the key exists, not that the conversion worked.
template <typename T>
bool JsonNode::readMember(const std::string& key, const JsonNode& member, T& out,
                          const typename CheckOf<T>::type& check, bool wrapAll) const
{
    // A node that does not throw stores the value without comparing it to the range.
    if (!throwsOnError()) {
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
    // Searches the members directly, so a node that is no mapping counts as lacking the key and
    // nothing is logged. The target is then left alone.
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
        // The default and the null value are stored without a check. The result tells them apart:
        // false for a missing key, true for an explicit null.
        out = std::move(defaultValue);
        return false;
    }
    if (it->second->scalarTag() == Null) {
        out = std::move(nullValue);
        return true;
    }
    return readMember(key, *it->second, out, check, true);
}

// The templates are defined in this source file, so other files can link only to the types
// instantiated here. A further type needs a line below and a matching store.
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
