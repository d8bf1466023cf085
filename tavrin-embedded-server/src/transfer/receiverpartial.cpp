#include "receiverpartial.h"

#include "files/pathconfinement.h"
#include "state/statefile.h"

#include <openssl/evp.h>

#include <climits>
#include <functional>

namespace zv::tavrin::server {

namespace {

// What a transfer's record takes in its user's state file besides its strings,
// at most: the compact layout's keys, punctuation and the longest numbers; the
// same for the record of one of its part files.
constexpr uint64_t kPartialRecordBytes = 128;
constexpr uint64_t kPartFileRecordBytes = 128;

// The stream's tag in its part files' names: a digest of who sends what to whom,
// so that no two transfers (nor two users, nor two streams of one transfer) share
// a part file, and a restarted server finds the part files of a stream again.
std::string streamTag(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string tag;
    for (unsigned int i = 0; i < 8 && i < length; ++i) {
        tag.push_back(digits[digest[i] >> 4]);
        tag.push_back(digits[digest[i] & 15]);
    }
    return tag;
}

} // namespace

std::string DataReceiver::Partial::partName(const std::string& target, const std::string& other) const
{
    const std::string suffix =
        (tag.empty() ? std::string() : "." + tag) + (other.empty() ? std::string() : "." + other) + kPartSuffix;
    std::string name = PathConfinement::nameOf(target);
    if (name.size() + suffix.size() > NAME_MAX) {
        name.resize(NAME_MAX - suffix.size());
    }
    return name + suffix;
}

void DataReceiver::Partial::tagStream()
{
    std::string text = std::get<0>(key) + '\0' + std::get<1>(key) + '\0' + std::get<2>(key) + '\0' +
        std::to_string(flags) + ' ' + std::to_string(blockSize) + ' ' + std::to_string(totalBytes);
    for (const Item& item : items) {
        text += '\0' + item.target + '\0' + std::to_string(item.size);
    }
    tag = streamTag(text);
}

uint64_t DataReceiver::Partial::recordBytes() const
{
    uint64_t bytes = kPartialRecordBytes + StateFile::stringBytes(std::get<0>(key)) +
        StateFile::stringBytes(std::get<1>(key)) + StateFile::stringBytes(std::get<2>(key)) +
        StateFile::stringBytes(user) + StateFile::stringBytes(tag);
    for (const auto& [target, part] : temps) {
        bytes += kPartFileRecordBytes + StateFile::stringBytes(target) + StateFile::stringBytes(part.name);
    }
    return bytes;
}

uint64_t DataReceiver::Partial::fingerprint() const
{
    uint64_t print = temps.size();
    for (const std::string* text : {&std::get<0>(key), &std::get<1>(key), &tag}) {
        mix(print, std::hash<std::string> {}(*text));
    }
    mix(print, stoppedAt);
    mix(print, owner != nullptr);
    for (const auto& [target, part] : temps) {
        mix(print, target.size());
        mix(print, part.device);
        mix(print, part.inode);
        mix(print, part.name.size());
    }
    return print;
}

void DataReceiver::Partial::mix(uint64_t& into, uint64_t value)
{
    uint64_t z = (into ^ value) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    into = z ^ (z >> 31);
}

void DataReceiver::Partial::forgetItems()
{
    std::vector<Item>().swap(items);
    std::vector<size_t>().swap(files);
}

} // namespace zv::tavrin::server
