#pragma once

#include <QList>
#include <QString>

#include <cstdint>

// The plain-text payload of a drag that starts in a remote file browser: one line per
// dragged row, each ended by a line feed, with six fields separated by tabs: full
// path, path relative to its root, type bits, size, modification time (seconds since
// the epoch) and access bits, numbers in plain decimal. Nothing is quoted, so a path
// holding a tab or a line feed cannot be carried.
struct FileDragText final
{
    struct Line final
    {
        QString fullPath;
        QString relativePath;
        std::uint16_t type = 0; // FileTypeBits
        std::uint64_t size = 0; // 0 for a folder whose size was not computed
        std::uint64_t mtime = 0;
        std::int16_t access = 0; // AccessBits
    };

    // The MIME type under which the client's own views carry the text as well: a
    // drop takes drag text only from one of those views or in this form.
    static constexpr const char* kMimeType = "application/x-tavrin-file-drag";
    static constexpr QChar kFieldSeparator{u'\t'};
    static constexpr QChar kLineEnd{u'\n'};
    // A line with fewer fields is not read; the access field may be missing.
    static constexpr int kMinimumFields = 5;
    static constexpr int kFieldCount = 6;

    QString toText() const;
    // Every line that splits into at least kMinimumFields fields, the last one
    // included when it lacks its line feed.
    static FileDragText fromText(const QString& text);
    // A dropped text, strictly: a line counts only with five or six fields, no
    // control character in its two paths, and paths that end in a name (not empty,
    // ".", ".." or a separator). `refused` is the number of lines left out; the empty
    // line after the last line feed is none of them.
    static FileDragText fromDroppedText(const QString& text, int& refused);

    QList<Line> lines;
};
