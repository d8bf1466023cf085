/*
 * One table ties each option's label, stored key and numeric value together, and the three lookups
 * scan it, so a new option needs a row and the larger array size.
 */
#include "symlinkoptions.h"

#include <QCoreApplication>

// The macro only marks the labels for translation; the lookup happens at call time, in the same
// "Location" context.
const SymlinkOption symlinkOptionTable[2] = {
    {QT_TRANSLATE_NOOP("Location", "Copy contents"), "copy_contents", 1},
    {QT_TRANSLATE_NOOP("Location", "Ignore"), "ignore", 0},
};

QString symlinkOptionName(zv::tavrin::CopyLinksFlags value)
{
    for (const SymlinkOption& option : symlinkOptionTable) {
        if (option.value == value)
            return QCoreApplication::translate("Location", option.name);
    }
    // The fallback is the first row, so reordering the table changes the label of unknown values.
    return QCoreApplication::translate("Location", symlinkOptionTable[0].name);
}

bool symlinkOptionFromKey(const QString& key, zv::tavrin::CopyLinksFlags& out)
{
    for (const SymlinkOption& option : symlinkOptionTable) {
        if (key == QLatin1String(option.key)) {
            out = option.value;
            return true;
        }
    }
    return false;
}

const char* symlinkOptionKey(zv::tavrin::CopyLinksFlags value)
{
    for (const SymlinkOption& option : symlinkOptionTable) {
        if (option.value == value)
            return option.key;
    }
    return nullptr;
}
