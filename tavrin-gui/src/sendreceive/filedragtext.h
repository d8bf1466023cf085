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

    static constexpr QChar kFieldSeparator{u'\t'};
    static constexpr QChar kLineEnd{u'\n'};
    // A line with fewer fields is not read; the access field may be missing.
    static constexpr int kMinimumFields = 5;

    QString toText() const;
    // Every line that splits into at least kMinimumFields fields, the last one
    // included when it lacks its line feed.
    static FileDragText fromText(const QString& text);

    QList<Line> lines;
};
