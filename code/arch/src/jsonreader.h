#pragma once
// One JSON document into a tree of JsonNodes that live in the reader's pool: the
// tree never outlives its reader, so anything kept must be deep-copied with
// JsonNode::copyTo.

#include <cstddef>
#include <memory>
#include <string>

#include "jsonnode.h"

namespace zv {

class JsonReader final {
public:
    explicit JsonReader(bool throwOnError = false);
    ~JsonReader();
    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    // True when the whole text was one valid JSON document. The text is read up to its
    // first NUL byte. On failure the root is still the first complete value when there
    // was one.
    bool parse(const std::string& text);

    // Refuses documents of more than `limit` values (each scalar, array and object
    // counts one): parse() stops there and fails, so that what a tree costs stays a
    // bounded multiple of the limit however the text is shaped. 0, the default,
    // sets no limit.
    void setMaxValues(size_t limit) { mMaxValues = limit; }
    // True when the last parse() failed because the document held too many values.
    bool tooManyValues() const { return mTooManyValues; }

    // The parsed root, or null.
    JsonNode* root() const { return mRoot; }

    // The document carries passwords or keys: the memory of its tree is zeroed
    // before it is given back (the parser's own buffers always are).
    void holdSecrets();

    // Logs `message` at Error; throws std::runtime_error when the throw flag is set.
    void fail(const std::string& message) const;

    // Gives nodes of this reader's pool; they are destroyed with the reader.
    class Pool;

private:
    bool failTooManyValues(JsonNode* root);

    // How deep the fast, recursive parser may nest before the reader switches to the
    // iterative one (a few hundred bytes of stack per level).
    static constexpr size_t kRecursiveDepth = 128;

    JsonNode* mRoot = nullptr;
    bool mThrowOnError = false;
    size_t mMaxValues = 0;
    bool mTooManyValues = false;
    std::unique_ptr<Pool> mPool;
};

}  // namespace zv
