#pragma once

#include <QString>

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Paths on a server: how a listed folder and an entry name are joined, the form in
// which a path is sent, the lexical clean-up of a typed path, and element-wise
// comparison. Remote paths are POSIX paths ("/" separates) whose text is UTF-8.

// The folder text and the name with exactly one "/" between them where the folder
// ends in one or the name begins with one; plain text concatenation otherwise. An
// empty side gives the other side.
std::string joinListingPath(const std::string& folder, const std::string& name);
// The same into `out`, whose room is reused: a listing joins a path for each entry.
void joinListingPath(const std::string& folder, const std::string& name, std::string& out);

// The form a path is sent to a server in: repeated separators collapsed; a folder
// (FileTypeBits Folder without Link) ends in exactly one "/" (an empty path gives
// "/"); anything else, links to folders included, ends in no separator.
boost::filesystem::path normalizeApiPath(const boost::filesystem::path& path, std::uint16_t typeBits);

// ".." drops the element before it (or nothing), "." is skipped.
boost::filesystem::path normalizeLexically(const boost::filesystem::path& path);

// Every element of `prefix` equals the element of `path` at its position (so "/a" is
// a prefix of "/a/b" but not of "/ab", and case counts).
bool isElementPrefix(const boost::filesystem::path& prefix, const boost::filesystem::path& path);

// The deepest folder that holds every one of `targets` (absolute server paths,
// folders with or without their closing "/"); "/" when they share nothing more.
std::string commonParentFolder(const std::vector<boost::filesystem::path>& targets);

// A manifest target as the sending server names its item to the receiving server:
// its elements joined by single "/" with "." and empty ones left out, absolute when
// the target is (so a folder's closing "/" goes).
std::string itemTargetPath(const boost::filesystem::path& target);

// The one conversion between paths and the interface's texts: UTF-8 both ways.
inline QString pathText(const boost::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}
inline boost::filesystem::path pathFromText(const QString& text)
{
    return boost::filesystem::path(text.toStdString());
}
