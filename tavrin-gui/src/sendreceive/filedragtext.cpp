/*
 * Turns rows into tab-separated text and back. There are two ways of reading: fromText skips what
 * is too short and says nothing, while fromDroppedText checks the paths as well and counts what it
 * turns away. Both build their lines through lineOf, which indexes the fields directly, so each
 * checks the number of fields first.
 */
#include "filedragtext.h"

#include <QStringList>

#include <boost/filesystem/path.hpp>

#include <algorithm>

QString FileDragText::toText() const
{
    QString text;
    for (const Line& line : lines) {
        text += line.fullPath + kFieldSeparator + line.relativePath + kFieldSeparator + QString::number(line.type) +
            kFieldSeparator + QString::number(line.size) + kFieldSeparator + QString::number(line.mtime) +
            kFieldSeparator + QString::number(line.access) + kLineEnd;
    }
    return text;
}

namespace {

// Needs at least kMinimumFields fields. A number that does not parse or does not fit its type
// becomes 0; it does not cause the row to be refused.
FileDragText::Line lineOf(const QStringList& fields)
{
    FileDragText::Line line;
    line.fullPath = fields[0];
    line.relativePath = fields[1];
    line.type = fields[2].toUShort();
    line.size = fields[3].toULongLong();
    line.mtime = fields[4].toULongLong();
    if (fields.size() > FileDragText::kMinimumFields)
        line.access = fields[5].toShort();
    return line;
}

bool hasControlCharacter(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

// The path ends in the name of an entry.
bool endsInName(const QString& text)
{
    // A path ending in a slash yields an empty name or "." here, and both are refused.
    const std::string name = boost::filesystem::path(text.toStdString()).filename().string();
    return !name.empty() && name != "." && name != ".." && name != "/";
}

} // namespace

FileDragText FileDragText::fromText(const QString& text)
{
    FileDragText drag;
    const QStringList rows = text.split(kLineEnd);
    for (const QString& row : rows) {
        const QStringList fields = row.split(kFieldSeparator);
        // The empty piece after the last line feed has a single field, so it drops out here.
        if (fields.size() >= kMinimumFields)
            drag.lines.append(lineOf(fields));
    }
    return drag;
}

FileDragText FileDragText::fromDroppedText(const QString& text, int& refused)
{
    FileDragText drag;
    refused = 0;
    QStringList rows = text.split(kLineEnd);
    // Removes one empty piece only: a blank line before it still counts as refused.
    if (!rows.isEmpty() && rows.last().isEmpty())
        rows.removeLast();
    for (const QString& row : rows) {
        const QStringList fields = row.split(kFieldSeparator);
        const bool counted = fields.size() == kMinimumFields || fields.size() == kFieldCount;
        // The count is tested first, because the other tests read fields[0] and fields[1].
        if (!counted || hasControlCharacter(fields[0]) || hasControlCharacter(fields[1]) || !endsInName(fields[0]) ||
            !endsInName(fields[1])) {
            ++refused;
            continue;
        }
        drag.lines.append(lineOf(fields));
    }
    return drag;
}
