#include "filedragtext.h"

#include <QStringList>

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

FileDragText FileDragText::fromText(const QString& text)
{
    FileDragText drag;
    const QStringList rows = text.split(kLineEnd);
    for (const QString& row : rows) {
        const QStringList fields = row.split(kFieldSeparator);
        if (fields.size() < kMinimumFields)
            continue;
        Line line;
        line.fullPath = fields[0];
        line.relativePath = fields[1];
        line.type = fields[2].toUShort();
        line.size = fields[3].toULongLong();
        line.mtime = fields[4].toULongLong();
        if (fields.size() > kMinimumFields)
            line.access = fields[5].toShort();
        drag.lines.append(line);
    }
    return drag;
}
