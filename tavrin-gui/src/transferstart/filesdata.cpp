/*
 * Builds records of local items by examining the disk, starting with the path itself and going on
 * to the target if it is a link.
 */
#include "filesdata.h"

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace {

FilesData localFile(fs::path path)
{
    // "/data/" names the folder "/data"; the root directory itself stays as it is.
    if (path.filename() == ".")
        path = path.parent_path();

    FilesData item;
    fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) {
        item.flags |= FilesData::Link;
        // An absolute target is kept, a relative one starts at the link's folder: "/a/l" pointing
        // to "b" gives "/a/b".
        path = fs::absolute(fs::read_symlink(path), path.parent_path());
        status = fs::status(path);
    }
    if (fs::is_directory(status)) {
        item.flags |= FilesData::Directory;
    } else if (fs::is_regular_file(status)) {
        item.flags |= FilesData::File;
        // Only a regular file gets a size here; a folder keeps size 0 with the state Unavailable.
        item.size = fs::file_size(path);
        item.sizeStatus = FilesData::Known;
    }
    // A missing path or link target throws here.
    item.mtime = static_cast<std::uint64_t>(fs::last_write_time(path));
    item.timeStatus = FilesData::Known;
    item.path = path;
    item.targetPath = path;
    return item;
}

} // namespace

QList<FilesData> filesFromLocalUrls(const QList<QUrl>& urls)
{
    QList<FilesData> files;
    files.reserve(urls.size());
    for (const QUrl& url : urls)
        files.append(localFile(fs::path(url.toLocalFile().toStdString())));
    return files;
}
