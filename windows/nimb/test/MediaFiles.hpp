#pragma once
// Test helper: media files with known bytes in a folder under the system's temporary
// folder (where embedded media live), removed with everything in it at the end.

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

/// Byte i of a test file.
inline char patternByte(std::size_t i) { return static_cast<char>(i % 251); }

inline std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = patternByte(i);
    return bytes;
}

struct MediaFolder
{
    MediaFolder()
        : path(std::filesystem::temp_directory_path() / ("tarnwick-media-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(path);
    }
    ~MediaFolder() { std::filesystem::remove_all(path); }
    MediaFolder(const MediaFolder&) = delete;
    MediaFolder& operator=(const MediaFolder&) = delete;

    std::string write(const std::string& name, const std::string& bytes) const
    {
        const std::string file = (path / name).string();
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

    std::filesystem::path path;
};
