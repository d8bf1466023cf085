#pragma once
// JSON text from directives and values, pretty-printed with one blank of indentation
// per level, or compact (no blank at all) for large documents where every byte costs.
// Every API request is written with it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zv {

class JsonNode;

class JsonWriter final {
public:
    enum Directive : int {
        StartObject = 1,
        EndObject = 2,
        StartArray = 3,
        EndArray = 4,
        DefaultFormat = 5,     // every array element on its own line
        SingleLineArrays = 6,  // arrays on one line
    };

    enum class Layout {
        Pretty,
        Compact,  // the format directives have no effect
    };

    explicit JsonWriter(Layout layout = Layout::Pretty);
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    // Opens or closes a container or switches the format; any other value writes null.
    JsonWriter& operator<<(Directive directive);
    // Writes a whole node: members in key order, elements in order, scalars by
    // their tag, nothing for an Undefined node.
    JsonWriter& operator<<(const JsonNode& node);

    // The pretty writer's value operations. Strings keep their full length.
    bool Key(const char* text, size_t length);
    bool Key(const char* text);
    bool Key(const std::string& text) { return Key(text.data(), text.size()); }
    bool String(const char* text, size_t length);
    bool String(const char* text);
    bool String(const std::string& text) { return String(text.data(), text.size()); }
    bool Bool(bool value);
    bool Int(int value);
    bool Uint(unsigned value);
    bool Int64(int64_t value);
    bool Uint64(uint64_t value);
    bool Double(double value);
    bool Null();
    // Text that already is one whole JSON value (another writer's document), as it is.
    bool RawValue(const std::string& json);

    // A scalar node by its tag; a null or non-scalar node as null.
    void writeScalar(const JsonNode& node);
    // Any node, as operator<< does.
    void writeNode(const JsonNode& node);

    // The document so far; an open container is reported as an assertion first.
    std::string text() const;

    // Called before a password or key is written: from then on the memory the
    // document leaves behind while it grows, and its last buffer when the writer
    // goes, is zeroed first.
    void holdSecrets();
    // Zeroes everything written and empties the writer (a wiping clear); it then
    // holds secrets as after holdSecrets().
    void wipe();

private:
    class Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace zv
