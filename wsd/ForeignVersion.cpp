// The names under which the versions of a conflict are kept beside a document's file.

#include "wsd/ForeignVersion.hpp"

#include <atomic>
#include <cstdio>

#include "common/FileNames.hpp"

namespace
{
/// The time a test names what is kept as of; 0 for none.
std::atomic<std::time_t> FixedNow{0};

/// The longest file name most file systems take, in bytes.
constexpr std::size_t NameMax = 255;

/// What a save-as may append to a name without an extension: the kit retries a failed save there.
constexpr std::size_t RetryExtensionRoom = 4;

/// "<stem> (<label> YYYY-MM-DD HH-MM-SS[ n])<ext>", within nameMax bytes.
std::string markedName(const std::string& fileName, const char* label, const std::tm& localTime, int n,
                       std::size_t nameMax = NameMax)
{
    char when[64];
    std::snprintf(when, sizeof(when), "%04d-%02d-%02d %02d-%02d-%02d", localTime.tm_year + 1900, localTime.tm_mon + 1,
                  localTime.tm_mday, localTime.tm_hour, localTime.tm_min, localTime.tm_sec);
    const std::string mark =
        " (" + std::string(label) + ' ' + std::string(when) + (n > 1 ? ' ' + std::to_string(n) : "") + ')';

    // A leading dot starts a hidden file's name, not its extension; an extension too long to keep
    // beside the mark is shortened as part of the stem.
    const std::size_t dot = fileName.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0 && fileName.size() - dot + mark.size() < nameMax;
    std::string stem = hasExtension ? fileName.substr(0, dot) : fileName;
    const std::string extension = hasExtension ? fileName.substr(dot) : std::string();

    if (stem.size() + mark.size() + extension.size() > nameMax)
    {
        std::size_t cut = nameMax - mark.size() - extension.size();
        // Not inside a UTF-8 sequence: back to the byte that starts a character.
        while (cut > 0 && cut < stem.size() && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
            --cut;
        stem.resize(cut);
    }
    return stem + mark + extension;
}
} // namespace

std::tm ForeignVersion::localNow()
{
    const std::time_t fixed = FixedNow.load();
    const std::time_t now = fixed != 0 ? fixed : std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

void ForeignVersion::Testing::setNow(std::time_t at) { FixedNow.store(at); }

std::string ForeignVersion::copyName(const std::string& fileName, const std::tm& localTime, int n)
{
    return markedName(fileName, "changed elsewhere", localTime, n);
}

std::string ForeignVersion::usersCopyName(const std::string& fileName, const std::tm& localTime, int n,
                                          KeptBecause why)
{
    const char* const label = why == KeptBecause::NewerVersion ? "not saved over a newer version" : "could not be saved";
    const std::string name = markedName(fileName, label, localTime, n);
    // Saved as a name without an extension, the user's version may come to bear one: it fits too.
    if (FileUtil::extractFileExtension(name).empty() && name.size() > NameMax - RetryExtensionRoom)
        return markedName(fileName, label, localTime, n, NameMax - RetryExtensionRoom);
    return name;
}
