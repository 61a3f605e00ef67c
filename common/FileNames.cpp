/*
 * Pure text helpers for paths and names: the checks look only at the characters given, and the
 * save-as lookup indexes one fixed list by document type.
 */
#include "common/FileNames.hpp"

#include <string>
#include <string_view>
#include <vector>

std::string FileUtil::stripDriveLetterSlash(const std::string& path)
{
    const auto isAsciiLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // The size test asks for something after the slash: "/C:/a" has 5 characters and becomes
    // "C:/a", while a bare "/C:/" has 4 and is kept.
    if (path.size() > 4 && path[0] == '/' && isAsciiLetter(path[1]) && path[2] == ':' && path[3] == '/')
        return path.substr(1);
    return path;
}

std::string FileUtil::extractFileExtension(const std::string& path)
{
    // The search covers the whole path, so "a.b/c" gives "b/c"; pass a bare name where folders may
    // hold dots.
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

const std::vector<std::string>& FileUtil::defaultSaveAsExtensions()
{
    static const std::vector<std::string> extensions = {".odt", ".ods", ".odp", ".odg"};
    return extensions;
}

std::string FileUtil::defaultSaveAsExtension(int documentType)
{
    const std::vector<std::string>& extensions = defaultSaveAsExtensions();
    return documentType >= 0 && documentType < static_cast<int>(extensions.size()) ? extensions[documentType]
                                                                                  : std::string();
}

bool FileUtil::isValidFilename(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name)
    {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would fail the control
        // byte test without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\')
            return false;
    }
    return true;
}
