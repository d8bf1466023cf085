/*
 * Works on path text and path elements alone and asks no file system, so the results also hold for
 * paths on another machine. The functions on Boost paths walk their elements and share the helpers
 * that recognise the root and a trailing separator.
 */
#include "remotepath.h"

#include "filetypebits.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace {

// The element a trailing separator yields.
bool isTrailingDot(const boost::filesystem::path& element)
{
    // Boost's path variants differ here: a trailing separator iterates as "." in one and as an
    // empty element in another.
    return element.empty() || element == ".";
}

bool isRootDirectory(const boost::filesystem::path& element)
{
    return element == "/";
}

} // namespace

std::string joinListingPath(const std::string& folder, const std::string& name)
{
    std::string joined;
    joinListingPath(folder, name, joined);
    return joined;
}

void joinListingPath(const std::string& folder, const std::string& name, std::string& out)
{
    if (folder.empty() || name.empty()) {
        out = folder.empty() ? name : folder;
        return;
    }
    const bool folderEnds = folder.back() == '/';
    const bool nameBegins = name.front() == '/';
    // `name` must not be the same string as `out`, since this overwrites `out` before the name is
    // appended.
    out = folder;
    if (!folderEnds && !nameBegins)
        out += '/';
    // With a slash on both sides the name's own is skipped: "/a/" and "/b" give "/a/b".
    out.append(name, folderEnds && nameBegins ? 1 : 0, std::string::npos);
}

boost::filesystem::path normalizeApiPath(const boost::filesystem::path& path, std::uint16_t typeBits)
{
    const boost::filesystem::path rootName = path.root_name();
    boost::filesystem::path rest;
    auto it = path.begin();
    if (!rootName.empty() && it != path.end())
        ++it;
    for (; it != path.end(); ++it)
        rest /= *it;

    const bool trailingDot = !rest.empty() && isTrailingDot(rest.filename());
    // Both bits are masked because a link to a folder has 1 | 2 = 3, which differs from 2 and so
    // takes the branch without a closing slash.
    if ((typeBits & (FileTypeBits::Link | FileTypeBits::Folder)) == FileTypeBits::Folder) {
        if (trailingDot)
            rest = rest.parent_path();
        if (rest.empty())
            rest = "/";
        else if (!isRootDirectory(rest.filename()))
            rest = boost::filesystem::path(rest.string() + '/');
    } else if (trailingDot) {
        rest = rest.parent_path();
    }
    return rootName.empty() ? rest : rootName / rest;
}

boost::filesystem::path normalizeLexically(const boost::filesystem::path& path)
{
    // "/a/./b/../c" keeps "/", "a" and "b", loses "b" at "..", and ends as "/a/c".
    std::vector<boost::filesystem::path> kept;
    for (const boost::filesystem::path& element : path) {
        if (element == "..") {
            if (!kept.empty())
                kept.pop_back();
        } else if (!isTrailingDot(element)) {
            kept.push_back(element);
        }
    }
    boost::filesystem::path result;
    for (const boost::filesystem::path& element : kept)
        result /= element;
    return result;
}

bool isElementPrefix(const boost::filesystem::path& prefix, const boost::filesystem::path& path)
{
    // Equal paths match and an empty prefix matches everything, but "/a/" is no prefix of "/a/b":
    // its trailing element meets "b".
    auto it = path.begin();
    for (const boost::filesystem::path& element : prefix) {
        if (it == path.end() || element != *it)
            return false;
        ++it;
    }
    return true;
}

std::string commonParentFolder(const std::vector<boost::filesystem::path>& targets)
{
    std::vector<std::string> common;
    bool first = true;
    for (const boost::filesystem::path& target : targets) {
        std::vector<std::string> elements;
        for (const boost::filesystem::path& element : target)
            if (!isRootDirectory(element) && !isTrailingDot(element))
                elements.push_back(element.string());
        if (!elements.empty())
            elements.pop_back(); // the item itself
        // The flag is needed because an empty `common` can also mean that nothing is shared.
        // "/a/b/c" leaves a, b and "/a/b/" leaves a, so the result is "/a".
        if (first) {
            common = std::move(elements);
            first = false;
            continue;
        }
        std::size_t shared = 0;
        while (shared < common.size() && shared < elements.size() && common[shared] == elements[shared])
            ++shared;
        common.resize(shared);
    }
    std::string folder;
    for (const std::string& element : common)
        folder += "/" + element;
    return folder.empty() ? std::string("/") : folder;
}

std::string itemTargetPath(const boost::filesystem::path& target)
{
    const std::string text = target.generic_string();
    std::string joined = !text.empty() && text.front() == '/' ? "/" : "";
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further slash the element runs to the end of the text, and the next start lies
        // past it, which ends the loop. "/a//./b/" becomes "/a/b"; ".." is kept.
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view element(text.data() + start, end - start);
        if (!element.empty() && element != ".") {
            if (!joined.empty() && joined.back() != '/')
                joined += '/';
            joined += element;
        }
        start = end + 1;
    }
    return joined;
}
