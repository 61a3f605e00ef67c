#include "platform/componentrt/OslFile.hpp"

#include "platform/componentrt/OUString.hpp"
#include "platform/fileurl/FileUrl.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

struct oslFileHandleImpl
{
    int fd;
};

struct oslDirectoryImpl
{
    DIR* dir;
    // Without trailing slashes except for the root; the entries' paths are built from it.
    std::string path;
};

struct oslDirectoryItemImpl
{
    std::string path;
};

namespace
{
// Codes without a case of their own become the general I/O error. Callers pass errno straight
// after the failed call, before another call can change it.
oslFileError fromErrno(int error)
{
    switch (error)
    {
        case 0: return osl_File_E_None;
        case EPERM: return osl_File_E_PERM;
        case ENOENT: return osl_File_E_NOENT;
        case EINVAL: return osl_File_E_INVAL;
        case ENOMEM: return osl_File_E_NOMEM;
        case EACCES: return osl_File_E_ACCES;
        case ENOTDIR: return osl_File_E_NOTDIR;
        case EISDIR: return osl_File_E_ISDIR;
        case EFBIG:
        case EOVERFLOW: return osl_File_E_FBIG;
        default: return osl_File_E_IO;
    }
}

// Gives -1 for anything but a hex digit, which decode takes as a broken escape.
int hexValue(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The local path of a "file://" URL with an empty or "localhost" host; false for anything else,
// including escaped zero bytes.
bool decode(const rtl::OUString& url, std::string& path)
{
    std::string text(rtl::OUStringToOString(url, RTL_TEXTENCODING_UTF8).view());
    const std::string scheme = "file://";
    // The comparison is exact, so a scheme in capitals is refused.
    if (text.compare(0, scheme.size(), scheme) != 0)
        return false;
    text.erase(0, scheme.size());
    if (text.compare(0, 9, "localhost") == 0)
        text.erase(0, 9);
    if (text.empty() || text[0] != '/')
        return false;
    path.clear();
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            path.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text, so an escape cut off at the end, such as "%2",
        // gives -1.
        int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        // A zero byte would end the path early once it is passed on as a C string.
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return false;
        // Escapes yield single bytes, so a UTF-8 character may come from several: "%C3" gives 12 *
        // 16 + 3 = 195, its first byte.
        path.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
    }
    return true;
}

void assign(rtl_uString** target, const std::string& utf8)
{
    rtl::OUString text = rtl::OUString::fromUtf8(utf8);
    rtl_uString_assign(target, text.handle());
}
} // namespace

extern "C" {

oslFileError osl_openFile(rtl_uString* url, oslFileHandle* handle, sal_uInt32 flags)
{
    std::string path;
    // Any flag besides plain reading is refused, so no file is ever created or changed through
    // this handle.
    if (!handle || flags != osl_File_OpenFlag_Read || !decode(rtl::OUString(url), path))
        return osl_File_E_INVAL;
    // Close-on-exec keeps the descriptor from leaking into programs the process starts.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fromErrno(errno);
    struct stat info;
    // Opening a directory for reading succeeds on POSIX, so it has to be recognised and closed
    // here.
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
    {
        close(fd);
        return osl_File_E_ISDIR;
    }
    *handle = new oslFileHandleImpl{fd};
    return osl_File_E_None;
}

// The handle is gone even when close reports an error, so it must not be used or closed again.
oslFileError osl_closeFile(oslFileHandle handle)
{
    if (!handle)
        return osl_File_E_INVAL;
    int result = close(handle->fd);
    delete handle;
    return result == 0 ? osl_File_E_None : fromErrno(errno);
}

oslFileError osl_getFileSize(oslFileHandle handle, sal_uInt64* size)
{
    struct stat info;
    if (!handle || !size)
        return osl_File_E_INVAL;
    if (fstat(handle->fd, &info) != 0)
        return fromErrno(errno);
    *size = static_cast<sal_uInt64>(info.st_size);
    return osl_File_E_None;
}

// May deliver fewer bytes than asked for, and 0 at the end of the file, so callers wanting a full
// block have to loop on *read.
oslFileError osl_readFile(oslFileHandle handle, void* buffer, sal_uInt64 bytes, sal_uInt64* read)
{
    if (!handle || !read)
        return osl_File_E_INVAL;
    ssize_t got = ::read(handle->fd, buffer, bytes);
    if (got < 0)
        return fromErrno(errno);
    *read = static_cast<sal_uInt64>(got);
    return osl_File_E_None;
}

// The mapping is private and read-only, and it stays valid after the file is closed. The offset
// must be a multiple of the page size, or mmap fails; the last parameter is ignored.
oslFileError osl_mapFile(oslFileHandle handle, void** address, sal_uInt64 length, sal_uInt64 offset, sal_uInt32)
{
    if (!handle || !address || length == 0)
        return osl_File_E_INVAL;
    void* mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, handle->fd, static_cast<off_t>(offset));
    if (mapped == MAP_FAILED)
        return fromErrno(errno);
    *address = mapped;
    return osl_File_E_None;
}

// Needs the same address and length as the mapping; the handle is not used and may already be
// closed.
oslFileError osl_unmapMappedFile(oslFileHandle, void* address, sal_uInt64 length)
{
    return munmap(address, length) == 0 ? osl_File_E_None : fromErrno(errno);
}

oslFileError osl_openDirectory(rtl_uString* url, oslDirectory* directory)
{
    std::string path;
    if (!directory || !decode(rtl::OUString(url), path))
        return osl_File_E_INVAL;
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return fromErrno(errno);
    // Leaves one slash at most when names are appended: "/tmp//" becomes "/tmp", and the root
    // keeps its only one.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    *directory = new oslDirectoryImpl{dir, path};
    return osl_File_E_None;
}

// Each call moves on by one entry and allocates an item for the caller to release. For the root
// the path is taken as empty, which gives "/etc" and not "//etc".
oslFileError osl_getNextDirectoryItem(oslDirectory directory, oslDirectoryItem* item, sal_uInt32)
{
    if (!directory || !item)
        return osl_File_E_INVAL;
    while (dirent* entry = readdir(directory->dir))
    {
        std::string name = entry->d_name;
        // The directory itself and its parent are not entries; listing them would send a recursive
        // walk in circles.
        if (name == "." || name == "..")
            continue;
        *item = new oslDirectoryItemImpl{(directory->path == "/" ? "" : directory->path) + "/" + name};
        return osl_File_E_None;
    }
    // This code is how a caller's loop learns that the listing is over.
    return osl_File_E_NOENT;
}

// Items already fetched stay usable, as they hold their own paths.
oslFileError osl_closeDirectory(oslDirectory directory)
{
    if (!directory)
        return osl_File_E_INVAL;
    closedir(directory->dir);
    delete directory;
    return osl_File_E_None;
}

oslFileError osl_getDirectoryItem(rtl_uString* url, oslDirectoryItem* item)
{
    std::string path;
    if (!item || !decode(rtl::OUString(url), path))
        return osl_File_E_INVAL;
    struct stat info;
    // lstat does not follow links, so a link whose target is missing still gives an item.
    if (lstat(path.c_str(), &info) != 0)
        return fromErrno(errno);
    *item = new oslDirectoryItemImpl{path};
    return osl_File_E_None;
}

oslFileError osl_releaseDirectoryItem(oslDirectoryItem item)
{
    // Deleting null does nothing, so an empty item is accepted.
    delete item;
    return osl_File_E_None;
}

oslFileError osl_getFileStatus(oslDirectoryItem item, oslFileStatus* status, sal_uInt32 mask)
{
    if (!item || !status)
        return osl_File_E_INVAL;
    struct stat info;
    // Asked anew on every call; a file removed since the item was made gives an error here. For a
    // link, type and size are those of the link itself.
    if (lstat(item->path.c_str(), &info) != 0)
        return fromErrno(errno);
    // Each block below sets its bit after filling its field. Fields that were not asked for keep
    // their old content, so callers must check the bits.
    status->uValidFields = 0;
    if (mask & osl_FileStatus_Mask_Type)
    {
        status->eType = S_ISDIR(info.st_mode)   ? osl_File_Type_Directory
                        : S_ISREG(info.st_mode) ? osl_File_Type_Regular
                        : S_ISLNK(info.st_mode) ? osl_File_Type_Link
                                                : osl_File_Type_Special;
        status->uValidFields |= osl_FileStatus_Mask_Type;
    }
    if (mask & osl_FileStatus_Mask_FileSize)
    {
        status->uFileSize = static_cast<sal_uInt64>(info.st_size);
        status->uValidFields |= osl_FileStatus_Mask_FileSize;
    }
    if (mask & osl_FileStatus_Mask_FileName)
    {
        // The part after the last slash: "/tmp/a.odt" gives "a.odt". The assignment releases the
        // previous string, so the field must hold null or a valid string beforehand.
        assign(&status->ustrFileName, item->path.substr(item->path.rfind('/') + 1));
        status->uValidFields |= osl_FileStatus_Mask_FileName;
    }
    if (mask & osl_FileStatus_Mask_FileURL)
    {
        assign(&status->ustrFileURL, Platform::fileUrlOfPath(item->path));
        status->uValidFields |= osl_FileStatus_Mask_FileURL;
    }
    return osl_File_E_None;
}

oslFileError osl_getFileURLFromSystemPath(rtl_uString* path, rtl_uString** url)
{
    std::string system(rtl::OUStringToOString(rtl::OUString(path), RTL_TEXTENCODING_UTF8).view());
    // Only absolute paths have a URL; a relative or empty one is refused.
    if (system.empty() || system[0] != '/')
        return osl_File_E_INVAL;
    assign(url, Platform::fileUrlOfPath(system));
    return osl_File_E_None;
}

// Works on the text alone: the file need not exist, and *path stays untouched when the URL is
// refused.
oslFileError osl_getSystemPathFromFileURL(rtl_uString* url, rtl_uString** path)
{
    std::string system;
    if (!decode(rtl::OUString(url), system))
        return osl_File_E_INVAL;
    assign(path, system);
    return osl_File_E_None;
}
}
