#pragma once
// File names and extensions as text: checks and the parts of a name, without touching the file
// system. Plain functions: any thread.

#include <string>
#include <string_view>
#include <vector>

namespace FileUtil
{
/// "/C:/a" -> "C:/a": drops the slash a URL path puts before a drive letter.
std::string stripDriveLetterSlash(const std::string& path);

/// The text after the last '.', or empty.
std::string extractFileExtension(const std::string& path);

/// The extensions a save-as appends to a target without one when the core failed it there, by
/// document type: ".odt", ".ods", ".odp", ".odg".
const std::vector<std::string>& defaultSaveAsExtensions();
/// That of one document type; empty for a type outside them.
std::string defaultSaveAsExtension(int documentType);

/// A plain file name: not empty, ".", ".."; no control byte, '/', '\\' or DEL.
bool isValidFilename(std::string_view name);
} // namespace FileUtil
