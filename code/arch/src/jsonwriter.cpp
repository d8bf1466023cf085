/*
 * Turns a stream of calls, or a whole tree of nodes, into JSON text held in one growing memory
 * buffer. The layout, pretty or compact, is fixed at construction, and the public methods forward
 * to a private class that is itself a RapidJSON writer. Callers end containers in the reverse
 * order of opening them, give a key before each value of an object, and fetch the result with
 * text() when every container is ended. Once secrets are announced, the buffer is zeroed at
 * destruction as well as on request.
 */
#include "rapidjsonconfig.h"

#include "jsonwriter.h"

#include <cstring>
#include <utility>
#include <vector>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "jsonnode.h"
#include "wipingallocator.h"

namespace zv {

namespace {

using Buffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, SecretAwareAllocator>;

// A base of its own so that the buffer exists before the writer that refers to it.
struct OutputBuffer {
    // Declared before the buffer because the buffer takes its address. Members are destroyed in
    // reverse order, so the allocator is still there when the buffer gives its memory back.
    SecretAwareAllocator mAllocator;
    Buffer mBuffer{&mAllocator};
};

}  // namespace

// Bases are constructed in the order listed, so OutputBuffer has to stay first. The writer's
// methods are not virtual: those below hide the inherited ones, and a call through a reference to
// the base would bypass the choice of layout.
class JsonWriter::Impl final : private OutputBuffer,
                               public rapidjson::PrettyWriter<Buffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                                              SecretAwareAllocator> {
public:
    using Base = rapidjson::PrettyWriter<Buffer, rapidjson::UTF8<>, rapidjson::UTF8<>, SecretAwareAllocator>;
    using Plain = Base::Base;

    explicit Impl(Layout layout) : Base(mBuffer), mCompact(layout == Layout::Compact)
    {
        // One space per level, which only the pretty layout uses: there the 1 in {"a":[1]} stands
        // on a line of its own behind two spaces, while the compact text has no white space at
        // all.
        SetIndent(' ', 1);
    }

    ~Impl()
    {
        // This has to happen in the destructor's body: the buffer belongs to a base, so its memory
        // is still allocated here and is released only afterwards.
        if (mAllocator.wipe)
            wipe();
    }

    void holdSecrets() { mAllocator.wipe = true; }

    // Zeroes the whole buffer and empties the document; what it writes next goes
    // into the same, wiping, buffer.
    void wipe()
    {
        // The capacity is used rather than the size, since bytes past the current end may still
        // hold text written earlier.
        wipeBytes(mBuffer.stack_.Bottom<char>(), mBuffer.stack_.GetCapacity());
        mBuffer.Clear();
        // Clearing the buffer does not touch the writer's own state. Without this reset it would
        // still count the old root value and the levels left open, and would not accept a new
        // document. The indent and format options survive.
        Plain::Reset(mBuffer);
    }

    // The compact layout is the plain writer that the pretty one is built on: both keep
    // their state in the same level stack, and one of them writes the whole document.
    bool Null() { return mCompact ? Plain::Null() : Base::Null(); }
    bool Bool(bool value) { return mCompact ? Plain::Bool(value) : Base::Bool(value); }
    bool Int(int value) { return mCompact ? Plain::Int(value) : Base::Int(value); }
    bool Uint(unsigned value) { return mCompact ? Plain::Uint(value) : Base::Uint(value); }
    bool Int64(int64_t value) { return mCompact ? Plain::Int64(value) : Base::Int64(value); }
    bool Uint64(uint64_t value) { return mCompact ? Plain::Uint64(value) : Base::Uint64(value); }
    bool Double(double value) { return mCompact ? Plain::Double(value) : Base::Double(value); }
    bool String(const char* text, size_t length)
    {
        const auto size = static_cast<rapidjson::SizeType>(length);
        return mCompact ? Plain::String(text, size) : Base::String(text, size);
    }
    bool Key(const char* text, size_t length)
    {
        const auto size = static_cast<rapidjson::SizeType>(length);
        return mCompact ? Plain::Key(text, size) : Base::Key(text, size);
    }
    // The text goes in with one copy (RapidJSON's own RawValue puts it in byte by byte,
    // which costs a large document's listing more than writing it did).
    bool RawValue(const std::string& json)
    {
        // The prefix writes the comma, colon or line break due before a value and counts the value
        // in its level. Skipping it would run the text into its neighbour and upset the
        // alternation of keys and values.
        if (mCompact)
            Plain::Prefix(rapidjson::kObjectType);
        else
            Base::PrettyPrefix(rapidjson::kObjectType);
        // The text is neither checked nor indented again, so it must be one complete JSON value.
        // Push() returns the start of the newly reserved bytes, a pointer that holds only until
        // the buffer grows again.
        std::memcpy(mBuffer.Push(json.size()), json.data(), json.size());
        return Plain::EndValue(true);
    }
    bool StartObject() { return mCompact ? Plain::StartObject() : Base::StartObject(); }
    bool StartArray() { return mCompact ? Plain::StartArray() : Base::StartArray(); }

    // RapidJSON pops its level stack without looking; ending a container that was
    // never opened would step below the stack, so such a call is refused.
    bool endObject()
    {
        if (!hasOpenLevel())
            return false;
        return mCompact ? Plain::EndObject() : Base::EndObject();
    }

    bool endArray()
    {
        if (!hasOpenLevel())
            return false;
        return mCompact ? Plain::EndArray() : Base::EndArray();
    }

    // The stack size is in bytes, not levels, so only the comparison with zero has a meaning.
    // text() calls this for the assertion alone and returns what has been written either way.
    bool balanced() const
    {
        ZV_ASSERT_MSG(0 == level_stack_.GetSize(),
                      "JSON document stack is not empty. Have you forgotten an EndObject or "
                      "EndArray directive?");
        return level_stack_.GetSize() == 0;
    }

    // GetString() adds a terminating zero and takes it off again, so the size never includes it.
    // The result is an ordinary string that wipe() does not reach.
    std::string text() const { return std::string(mBuffer.GetString(), mBuffer.GetSize()); }

private:
    const bool mCompact;

    bool hasOpenLevel() const
    {
        ZV_ASSERT_MSG(!level_stack_.Empty(), "There is no open object or array to end.");
        return !level_stack_.Empty();
    }
};

JsonWriter::JsonWriter(Layout layout) : mImpl(std::make_unique<Impl>(layout)) {}

JsonWriter::~JsonWriter() = default;

// The writer's results are dropped here so that directives can be chained. The two format
// directives write nothing: they take effect from the next array element, and only in the pretty
// layout, where SingleLineArrays gives [1, 2].
JsonWriter& JsonWriter::operator<<(Directive directive)
{
    switch (directive) {
    case StartObject:
        mImpl->StartObject();
        break;
    case EndObject:
        mImpl->endObject();
        break;
    case StartArray:
        mImpl->StartArray();
        break;
    case EndArray:
        mImpl->endArray();
        break;
    case DefaultFormat:
        mImpl->SetFormatOptions(rapidjson::kFormatDefault);
        break;
    case SingleLineArrays:
        mImpl->SetFormatOptions(rapidjson::kFormatSingleLineArray);
        break;
    default:
        mImpl->Null();
        break;
    }
    return *this;
}

JsonWriter& JsonWriter::operator<<(const JsonNode& node)
{
    writeNode(node);
    return *this;
}

bool JsonWriter::Key(const char* text, size_t length)
{
    return mImpl->Key(text, static_cast<rapidjson::SizeType>(length));
}

// The text must not be null and ends at its first zero byte; use the overload with a length for
// anything else.
bool JsonWriter::Key(const char* text)
{
    return mImpl->Key(text, std::strlen(text));
}

bool JsonWriter::String(const char* text, size_t length)
{
    return mImpl->String(text, static_cast<rapidjson::SizeType>(length));
}

bool JsonWriter::String(const char* text)
{
    return mImpl->String(text, std::strlen(text));
}

bool JsonWriter::Bool(bool value)
{
    return mImpl->Bool(value);
}

bool JsonWriter::Int(int value)
{
    return mImpl->Int(value);
}

bool JsonWriter::Uint(unsigned value)
{
    return mImpl->Uint(value);
}

bool JsonWriter::Int64(int64_t value)
{
    return mImpl->Int64(value);
}

bool JsonWriter::Uint64(uint64_t value)
{
    return mImpl->Uint64(value);
}

bool JsonWriter::Double(double value)
{
    return mImpl->Double(value);
}

bool JsonWriter::Null()
{
    return mImpl->Null();
}

bool JsonWriter::RawValue(const std::string& json)
{
    return mImpl->RawValue(json);
}

// The tag decides which field of the value is read. Any node or tag without a case here becomes
// null, so a key already written still gets a value. Both integer cases use the 64-bit calls,
// which keep 18446744073709551615 exact.
void JsonWriter::writeScalar(const JsonNode& node)
{
    if (node.kind() != JsonNode::Scalar) {
        mImpl->Null();
        return;
    }
    switch (node.scalarTag()) {
    case JsonNode::Bool:
        mImpl->Bool(node.value().b);
        break;
    case JsonNode::Integer:
        mImpl->Int64(node.value().i);
        break;
    case JsonNode::UnsignedInteger:
        mImpl->Uint64(node.value().u);
        break;
    case JsonNode::Double:
        mImpl->Double(node.value().d);
        break;
    case JsonNode::String:
        mImpl->String(node.mText.data(), static_cast<rapidjson::SizeType>(node.mText.size()));
        break;
    default:
        mImpl->Null();
        break;
    }
}

void JsonWriter::writeNode(const JsonNode& node)
{
    // Iterative, so that a deeply nested tree cannot exhaust the stack. Each entry is
    // a container being written and the position of its next child.
    struct Frame {
        const JsonNode* node;
        size_t index;
        JsonNode::Members::const_iterator member;
    };
    // Containers are started and pushed, to be ended by the loop below; scalars are written at
    // once and need no frame. A node of any other kind writes nothing.
    auto open = [this](const JsonNode& n, std::vector<Frame>& frames) {
        if (n.kind() == JsonNode::Mapping) {
            mImpl->StartObject();
            frames.push_back({&n, 0, n.mMapping.begin()});
        } else if (n.kind() == JsonNode::Sequence) {
            mImpl->StartArray();
            frames.push_back({&n, 0, {}});
        } else if (n.kind() == JsonNode::Scalar) {
            writeScalar(n);
        }
    };

    // For {"a":[1,2]} the mapping is pushed, key a is written and the sequence is pushed; 1 and 2
    // follow without frames, then index 2 equals the size and ends the array, and the mapping ends
    // next.
    std::vector<Frame> frames;
    open(node, frames);
    while (!frames.empty()) {
        // open() may grow the vector and leave this reference dangling. Both branches therefore
        // advance the position before they call it and do not use `top` afterwards.
        Frame& top = frames.back();
        if (top.node->kind() == JsonNode::Mapping) {
            if (top.member == top.node->mMapping.end()) {
                mImpl->endObject();
                frames.pop_back();
                continue;
            }
            const auto member = top.member++;
            // Tested before the key is written, as open() writes nothing for such a node and the
            // key would be left without a value.
            if (member->second->kind() == JsonNode::Undefined)
                continue;
            mImpl->Key(member->first.data(), static_cast<rapidjson::SizeType>(member->first.size()));
            open(*member->second, frames);
        } else {
            if (top.index == top.node->mSequence.size()) {
                mImpl->endArray();
                frames.pop_back();
                continue;
            }
            const JsonNode* element = top.node->mSequence[top.index++];
            open(*element, frames);
        }
    }
}

// Call this before the first secret is written, since a growing buffer may hand its old block back
// to the allocator. The flag stays set for the life of the writer.
void JsonWriter::holdSecrets()
{
    mImpl->holdSecrets();
}

// Setting the flag first means that whatever is written after this call is zeroed at destruction
// too.
void JsonWriter::wipe()
{
    mImpl->holdSecrets();
    mImpl->wipe();
}

std::string JsonWriter::text() const
{
    mImpl->balanced();
    return mImpl->text();
}

}  // namespace zv
