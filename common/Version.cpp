/*
 * Builds the version texts from compile-time constants and the version macros of the Poco, zstd
 * and libpng headers, then joins them with the process identifier into one JSON line. The JSON
 * getter draws on the other helpers and formats the text anew on each call; the process identifier
 * is the only value that is made at run time and then kept.
 */
#include "common/Version.hpp"

#include <Poco/Version.h>
#include <png.h>
#include <zstd.h>

#include "common/Rng.hpp"

#ifndef TARNWICK_BUILD_HASH
#define TARNWICK_BUILD_HASH "0000000000"
#endif

namespace
{
constexpr const char* VersionText = "26.04.6.2";
constexpr const char* BuildHash = TARNWICK_BUILD_HASH;
constexpr const char* ProtocolMajor = "0";
constexpr const char* ProtocolMinor = "1";

std::string versionText(unsigned major, unsigned minor, unsigned patch)
{
    return std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
}

// The versions of the headers this program was compiled against.
std::string pocoVersion()
{
    // Each part is one byte: 0x010C0400 gives 1, 12 and 4, so "1.12.4"; the lowest byte is
    // dropped.
    return versionText((POCO_VERSION >> 24) & 0xFF, (POCO_VERSION >> 16) & 0xFF, (POCO_VERSION >> 8) & 0xFF);
}

std::string zstdVersion() { return versionText(ZSTD_VERSION_MAJOR, ZSTD_VERSION_MINOR, ZSTD_VERSION_RELEASE); }

std::string libPngVersion()
{
    return versionText(PNG_LIBPNG_VER_MAJOR, PNG_LIBPNG_VER_MINOR, PNG_LIBPNG_VER_RELEASE);
}
} // namespace

void Util::getVersionInfo(std::string& version, std::string& hash)
{
    version = VersionText;
    hash = BuildHash;
}

const std::string& Util::getProcessIdentifier()
{
    // Initialising a function-local static is thread-safe, so concurrent first callers all get the
    // same text.
    static const std::string identifier = Util::rng::getHexString(8);
    return identifier;
}

std::string Util::getVersionJSON()
{
    // Blanks after each colon line the values up; values go in unescaped.
    return std::string("{ ") +
           "\"Version\":     \"" + VersionText + "\", " +
           "\"Hash\":        \"" + BuildHash + "\", " +
           "\"BuildConfig\": \"\", " +
           "\"PocoVersion\": \"" + pocoVersion() + "\", " +
           "\"ZstdVersion\": \"" + zstdVersion() + "\", " +
           "\"LibPngVersion\": \"" + libPngVersion() + "\", " +
           "\"Protocol\":    \"" + Protocol::getProtocolVersion() + "\", " +
           "\"Id\":          \"" + getProcessIdentifier() + "\", " +
           "\"Options\":     \"\"" +
           " }";
}

std::string Protocol::getProtocolVersion() { return std::string(ProtocolMajor) + '.' + ProtocolMinor; }
