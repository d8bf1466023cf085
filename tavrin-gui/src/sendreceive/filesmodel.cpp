/*
 * Keeps a queue of files and folders as a flat table in which an item lying inside a queued folder
 * stays listed but is not counted. Its includedIn set holds the target paths of the queued folders
 * above it, and only items with an empty set feed files(), the logical root and the totals.
 * addFile and removeFile keep these sets in step and then recompute the root and the totals. A
 * folder starts as Calculating and is announced with directoryAdded; its size comes back through
 * setDirectorySize or setDirectorySizeError, and updateTotals then reports whether the queue is
 * ready.
 */
#include "filesmodel.h"

#include "core/globaltexts.h"
#include "darkstyle.h"
#include "plaintext.h"
#include "transferstart/remotepath.h"

#include <QApplication>
#include <QBrush>
#include <QPixmap>
#include <QStyle>

#include <algorithm>

namespace {

constexpr int kIconSize = 16;

bool isLink(const FilesData& item)
{
    return (item.flags & FilesData::Link) != 0;
}

bool isFolder(const FilesData& item)
{
    return (item.flags & FilesData::Directory) != 0;
}

// A link whose target is neither a folder nor a file.
bool isDangling(const FilesData& item)
{
    // Compares the whole value, not one bit: a link to a folder also carries the Directory bit and
    // must not match.
    return item.flags == FilesData::Link;
}

bool standsAlone(const FilesData& item)
{
    return item.includedIn.empty();
}

// Greyed when a queued folder holds it; else by its kind.
const char* colourName(const FilesData& item)
{
    // The order matters: being included outranks the kind, and a link to a folder has both bits
    // set, so the link test has to come before the folder test.
    if (!standsAlone(item))
        return "ui_4";
    if (isLink(item))
        return "accent_3";
    return isFolder(item) ? "accent_2" : "ui_1";
}

QString displayPath(const boost::filesystem::path& path)
{
    return visibleName(pathText(path));
}

QIcon blankIcon()
{
    // A transparent icon of the same size as the others keeps the paths of plain files in line
    // with those of folders and links.
    QPixmap pixmap(kIconSize, kIconSize);
    pixmap.fill(Qt::transparent);
    return QIcon(pixmap);
}

QIcon warningIcon()
{
    const QStyle* style = QApplication::style();
    return style ? style->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(kIconSize) : QIcon();
}

QIcon smallIcon(const QString& resource)
{
    return QIcon(QIcon(resource).pixmap(kIconSize, kIconSize));
}

} // namespace

FilesModel::FilesModel(QObject* parent)
    : QAbstractItemModel(parent)
    , mBlankIcon(blankIcon())
    , mFolderIcon(smallIcon(QStringLiteral(":/zv/svg/folder")))
    , mWarningIcon(warningIcon())
    , mLinkIcon(smallIcon(QStringLiteral(":/zv/svg/link")))
    , mThrobberIcon(smallIcon(QStringLiteral(":/zv/throbbers/small_throbber_idle.png")))
{
}

FilesModel::~FilesModel() = default;

QModelIndex FilesModel::index(int row, int column, const QModelIndex& parent) const
{
    // No row has children, so a valid parent gives no index. The row number is the only tie
    // between an index and its entry in mItems.
    if (parent.isValid() || column < 0 || column >= ColumnCount || row < 0 || row >= rowCount())
        return QModelIndex();
    return createIndex(row, column);
}

QModelIndex FilesModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int FilesModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(mItems.size());
}

int FilesModel::columnCount(const QModelIndex&) const
{
    return ColumnCount;
}

Qt::ItemFlags FilesModel::flags(const QModelIndex& index) const
{
    return QAbstractItemModel::flags(index);
}

QVariant FilesModel::headerData(int section, Qt::Orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case PathColumn: return tr("Path");
    case SizeColumn: return tr("Size");
    case TimeColumn: return tr("Time");
    default: return QString();
    }
}

QVariant FilesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return QVariant();
    const FilesData& item = mItems[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole: return displayData(item, index.column());
    case Qt::DecorationRole: return decorationData(item, index.column());
    case Qt::EditRole: return editData(item, index.column());
    case Qt::ToolTipRole: return toolTip(item);
    case Qt::ForegroundRole: return QBrush(zv::styleColor(colourName(item)));
    case FlagsRole: return static_cast<int>(item.flags);
    case IncludedRole: return !standsAlone(item);
    case SizeStatusRole: return static_cast<int>(item.sizeStatus);
    default: return QVariant();
    }
}

QVariant FilesModel::displayData(const FilesData& item, int column) const
{
    switch (column) {
    case PathColumn: return displayPath(item.targetPath);
    // The text stays empty until the size is known, so a number left in the item is not shown as
    // its size; decorationData marks the state in the same cell.
    case SizeColumn: return item.sizeStatus == FilesData::Known ? QVariant(formatByteSize(item.size, 3)) : QVariant();
    case TimeColumn:
        return item.timeStatus == FilesData::Known ? formatDateTime(static_cast<std::int64_t>(item.mtime))
                                                   : QStringLiteral("(n/a)");
    default: return QVariant();
    }
}

QVariant FilesModel::decorationData(const FilesData& item, int column) const
{
    if (column == PathColumn)
        return isLink(item) ? mLinkIcon : isFolder(item) ? mFolderIcon : mBlankIcon;
    if (column != SizeColumn)
        return QVariant();
    // Relies on the order of the size states in FilesData: whatever sorts at or below Unavailable
    // gets the warning. A dangling link gets it even with a known size, because it keeps
    // updateTotals from reporting ready.
    if (item.sizeStatus <= FilesData::Unavailable || isDangling(item))
        return mWarningIcon;
    if (item.sizeStatus == FilesData::Calculating)
        return mThrobberIcon;
    return QVariant();
}

// Gives size and time as plain numbers, so that comparing them follows the value and not the
// formatted text. Unlike displayData, it does not look at the status.
QVariant FilesModel::editData(const FilesData& item, int column) const
{
    switch (column) {
    case PathColumn: return displayPath(item.targetPath);
    case SizeColumn: return static_cast<qulonglong>(item.size);
    case TimeColumn: return static_cast<qulonglong>(item.mtime);
    default: return QVariant();
    }
}

QString FilesModel::toolTip(const FilesData& item) const
{
    QString text = displayPath(item.targetPath);
    // Names one holder even if several are queued, as "/a" and "/a/b" are for "/a/b/c". arg()
    // applies to the last literal alone, so a "%1" in the item's own path is left as it is.
    if (!standsAlone(item))
        text += QStringLiteral(" (") + tr("already included in") +
            QStringLiteral(" '%1')").arg(displayPath(*item.includedIn.begin()));
    switch (item.sizeStatus) {
    case FilesData::Error:
        text += QLatin1Char('\n') +
            tr("An error occurred while attempting to determine the size of this folder. You may not have "
               "sufficient permissions with your current login, or this item could not be read by the server.");
        break;
    case FilesData::Unavailable:
        text += QLatin1Char('\n') +
            tr("The size of this item is unavailable. You may not have sufficient permissions with your "
               "current login, or this item could not be read by the server.");
        break;
    case FilesData::Calculating: text += QLatin1Char('\n') + tr("Size is being calculated..."); break;
    default: break;
    }
    if (item.sizeStatus != FilesData::Known)
        text +=
            QLatin1Char('\n') + tr("A transfer may not be started while any item in the queue remains in this state.");
    return zv::plainToolTip(text);
}

// The order of the list does not affect which items end up included, since addFile looks for
// folders above the new item and for items below it. Totals are emitted after each file.
void FilesModel::addFiles(const QList<FilesData>& files)
{
    for (const FilesData& file : files)
        addFile(file);
}

void FilesModel::addFile(FilesData file)
{
    for (const FilesData& queued : mItems) {
        // The target path identifies an entry: a second file with the same one is dropped and the
        // queued entry keeps its size and status. The totals are still emitted.
        if (queued.targetPath == file.targetPath) {
            updateLogicalRootPath();
            updateTotals();
            return;
        }
        // Collects every queued folder above the file, not just the nearest, so that the file
        // stays included when one of several is removed.
        if (isFolder(queued) && isElementPrefix(queued.targetPath, file.targetPath))
            file.includedIn.insert(queued.targetPath);
    }

    const int row = rowCount();
    beginInsertRows(QModelIndex(), row, row);
    mItems.push_back(std::move(file));
    endInsertRows();

    if (isFolder(mItems.back())) {
        // Replaces whatever status the folder came with. It must be set before directoryAdded is
        // emitted, or it would overwrite a size that a receiver sets at once.
        mItems.back().sizeStatus = FilesData::Calculating;
        // Copies: the receivers of the signals below may change the queue.
        const boost::filesystem::path source = mItems.back().path;
        const boost::filesystem::path folder = mItems.back().targetPath;
        // Persistent, so that a size arriving later still finds its row after other rows were
        // removed, and finds an invalid index if the folder itself is gone.
        const QPersistentModelIndex sizeCell(index(row, SizeColumn));
        emit dataChanged(sizeCell, sizeCell, {SizeStatusRole});
        emit directoryAdded(source, sizeCell);
        // The opposite case, a folder added after its contents: with "/a/b/x" queued, adding
        // "/a/b" greys that row and takes it out of the totals. The loop ends before the new row,
        // so the folder is not tested against itself.
        for (int earlier = 0; earlier < row; ++earlier) {
            FilesData& item = mItems[static_cast<std::size_t>(earlier)];
            if (isElementPrefix(folder, item.targetPath)) {
                item.includedIn.insert(folder);
                emitRowChanged(earlier);
            }
        }
    }
    updateLogicalRootPath();
    updateTotals();
}

void FilesModel::removeFiles(QModelIndexList indexes)
{
    // Highest row first, so that a removal does not shift the rows still to go: for rows 1 and 3,
    // row 3 goes first. Pass one index per row, since a second one would hit the row that moved up
    // into its place.
    std::sort(indexes.begin(), indexes.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() > b.row(); });
    for (const QModelIndex& index : indexes)
        removeFile(index.row());
}

void FilesModel::removeFile(int row)
{
    if (row < 0 || row >= rowCount())
        return;
    // Copied because the entry is gone by the time its path is taken out of the other sets.
    const boost::filesystem::path removed = mItems[static_cast<std::size_t>(row)].targetPath;
    beginRemoveRows(QModelIndex(), row, row);
    mItems.erase(mItems.begin() + row);
    endRemoveRows();

    for (int remaining = 0; remaining < rowCount(); ++remaining) {
        // Has no effect where the removed path is not in the set. An item stands alone again only
        // when its last holder goes: with "/a" and "/a/b" queued, removing "/a/b" leaves "/a/b/c"
        // included in "/a".
        mItems[static_cast<std::size_t>(remaining)].includedIn.erase(removed);
        emitRowChanged(remaining);
    }
    updateLogicalRootPath();
    updateTotals();
}

void FilesModel::clear()
{
    beginResetModel();
    mItems.clear();
    endResetModel();
    updateTotals();
}

// Leaves out included items, as the folder that holds them already stands for them.
QList<FilesData> FilesModel::files() const
{
    QList<FilesData> files;
    for (const FilesData& item : mItems) {
        if (standsAlone(item))
            files.append(item);
    }
    return files;
}

void FilesModel::setDirectorySize(const QPersistentModelIndex& idx, qulonglong size)
{
    // The row may have been removed while its size was being worked out; its persistent index is
    // then invalid and the late answer is dropped.
    if (!idx.isValid() || idx.model() != this)
        return;
    FilesData& item = mItems[static_cast<std::size_t>(idx.row())];
    item.size = size;
    item.sizeStatus = FilesData::Known;
    emit dataChanged(idx, idx);
    updateTotals();
}

void FilesModel::setDirectorySizeError(const QPersistentModelIndex& idx)
{
    if (!idx.isValid() || idx.model() != this)
        return;
    // The size field is left alone; with this status neither displayData nor updateTotals uses it.
    mItems[static_cast<std::size_t>(idx.row())].sizeStatus = FilesData::Error;
    emit dataChanged(idx, idx);
    updateTotals();
}

void FilesModel::emitRowChanged(int row)
{
    emit dataChanged(index(row, PathColumn), index(row, TimeColumn));
}

// Finds the deepest folder common to all items that stand alone. It starts from the first one's
// parent and shortens that for each item outside it: "/a/b/x" gives "/a/b", and a following
// "/a/c/y" cuts it to "/a".
void FilesModel::updateLogicalRootPath()
{
    mLogicalRootPath.clear();
    bool first = true;
    for (const FilesData& item : mItems) {
        if (!standsAlone(item))
            continue;
        if (first) {
            mLogicalRootPath = item.targetPath.parent_path();
            first = false;
            // An empty root cannot get any shorter, so the remaining items need no look.
            if (mLogicalRootPath.empty())
                return;
            continue;
        }
        if (isElementPrefix(mLogicalRootPath, item.targetPath))
            continue;
        boost::filesystem::path common;
        auto other = item.targetPath.begin();
        // Compares whole path elements, not characters: "/a/b" and "/a/bc/x" share "/a".
        for (const boost::filesystem::path& element : mLogicalRootPath) {
            if (other == item.targetPath.end() || element != *other)
                break;
            common /= element;
            ++other;
        }
        mLogicalRootPath = common;
        if (mLogicalRootPath.empty())
            return;
    }
}

void FilesModel::updateTotals()
{
    qulonglong count = 0;
    qulonglong total = 0;
    bool allKnown = true;
    bool noDangling = true;
    for (const FilesData& item : mItems) {
        if (!standsAlone(item))
            continue;
        ++count;
        if (item.sizeStatus == FilesData::Known)
            total += item.size;
        else
            allKnown = false;
        if (isDangling(item))
            noDangling = false;
    }
    // Reports 0 instead of a partial sum while any counted size is missing.
    emit sizeChanged(allKnown ? total : 0);
    emit countChanged(count);
    // An empty queue passes both other tests, so the count has to be checked too.
    emit ready(count > 0 && allKnown && noDangling);
}
