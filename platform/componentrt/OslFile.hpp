// Files and directories of the office core (osl_*), addressed by "file://" URLs: open, size,
// read, read-only mapping, directory listing with file status, and URL/path conversion.
#pragma once

#include "platform/componentrt/RtlString.hpp"

extern "C" {

enum oslFileError
{
    osl_File_E_None,
    osl_File_E_PERM,
    osl_File_E_NOENT,
    osl_File_E_INVAL,
    osl_File_E_NOMEM,
    osl_File_E_ACCES,
    osl_File_E_NOTDIR,
    osl_File_E_ISDIR,
    osl_File_E_IO,
    osl_File_E_FBIG,
    osl_File_E_invalidError
};

enum oslFileType
{
    osl_File_Type_Directory,
    osl_File_Type_Regular,
    osl_File_Type_Link,
    osl_File_Type_Special,
    osl_File_Type_Unknown
};

struct oslFileHandleImpl;
struct oslDirectoryImpl;
struct oslDirectoryItemImpl;
using oslFileHandle = oslFileHandleImpl*;
using oslDirectory = oslDirectoryImpl*;
using oslDirectoryItem = oslDirectoryItemImpl*;

inline constexpr sal_uInt32 osl_File_OpenFlag_Read = 0x1;
inline constexpr sal_uInt32 osl_File_MapFlag_RandomAccess = 0x1;

inline constexpr sal_uInt32 osl_FileStatus_Mask_Type = 0x00000001;
inline constexpr sal_uInt32 osl_FileStatus_Mask_FileSize = 0x00000080;
inline constexpr sal_uInt32 osl_FileStatus_Mask_FileName = 0x00000100;
inline constexpr sal_uInt32 osl_FileStatus_Mask_FileURL = 0x00000200;

// The caller sets the strings to null before the call and releases them after it.
struct oslFileStatus
{
    sal_uInt32 uStructSize;
    sal_uInt32 uValidFields; // the mask bits of the fields that were filled
    oslFileType eType;
    sal_uInt64 uFileSize;
    rtl_uString* ustrFileName;
    rtl_uString* ustrFileURL;
};

// Files open read-only; other flags are refused with osl_File_E_INVAL.
COMPONENTRT_PUBLIC oslFileError osl_openFile(rtl_uString* url, oslFileHandle* handle, sal_uInt32 flags);
COMPONENTRT_PUBLIC oslFileError osl_closeFile(oslFileHandle handle);
COMPONENTRT_PUBLIC oslFileError osl_getFileSize(oslFileHandle handle, sal_uInt64* size);
COMPONENTRT_PUBLIC oslFileError osl_readFile(oslFileHandle handle, void* buffer, sal_uInt64 bytes, sal_uInt64* read);
COMPONENTRT_PUBLIC oslFileError osl_mapFile(oslFileHandle handle, void** address, sal_uInt64 length,
                                            sal_uInt64 offset, sal_uInt32 flags);
COMPONENTRT_PUBLIC oslFileError osl_unmapMappedFile(oslFileHandle handle, void* address, sal_uInt64 length);

COMPONENTRT_PUBLIC oslFileError osl_openDirectory(rtl_uString* url, oslDirectory* directory);
// The next entry in the order the file system gives them ("." and ".." left out);
// osl_File_E_NOENT after the last one.
COMPONENTRT_PUBLIC oslFileError osl_getNextDirectoryItem(oslDirectory directory, oslDirectoryItem* item,
                                                         sal_uInt32 hint);
COMPONENTRT_PUBLIC oslFileError osl_closeDirectory(oslDirectory directory);
COMPONENTRT_PUBLIC oslFileError osl_getDirectoryItem(rtl_uString* url, oslDirectoryItem* item);
COMPONENTRT_PUBLIC oslFileError osl_releaseDirectoryItem(oslDirectoryItem item);
COMPONENTRT_PUBLIC oslFileError osl_getFileStatus(oslDirectoryItem item, oslFileStatus* status, sal_uInt32 mask);

COMPONENTRT_PUBLIC oslFileError osl_getFileURLFromSystemPath(rtl_uString* path, rtl_uString** url);
COMPONENTRT_PUBLIC oslFileError osl_getSystemPathFromFileURL(rtl_uString* url, rtl_uString** path);
}
