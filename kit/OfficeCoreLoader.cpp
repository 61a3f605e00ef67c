/*
 * Tries a fixed list of library names in the installation folder, opens the first file that passes
 * a size check and calls the hook it exports to get the office object. loadOfficeCore drives the
 * sequence: it has the library found and opened, looks up tokit_hook_2, and falls back to
 * tokit_hook only when no user profile was given. The library is closed again when no hook gets
 * called, and stays loaded once one has been.
 */
#include "kit/OfficeCoreLoader.hpp"

#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <sys/stat.h>

namespace
{
struct Candidate
{
    const char* fileName;
    long long minimumSize; // accepted when the file is larger than this
};

// In order of preference; the last name is a generic one, so it must look like more than a stub.
constexpr Candidate Candidates[] = {
    { "mergedov.dll", 0 },
    { "unitedov.dll", 0 },
    { "vofficeapp.dll", 1000 },
};

bool accepted(const std::string& path, const Candidate& candidate)
{
    struct stat status;
    // The comparison is strict, so a minimum of 0 still refuses an empty file, and a
    // vofficeapp.dll of 1000 bytes is refused where 1001 passes.
    return ::stat(path.c_str(), &status) == 0 && static_cast<long long>(status.st_size) > candidate.minimumSize;
}

void releaseLibrary(void* library) { ::dlclose(library); }
} // namespace

// RTLD_NOW resolves undefined functions here, so a missing one fails the load with an error text
// instead of failing at a later call.
void* loadLibraryUtf8(const char* path) { return ::dlopen(path, RTLD_NOW | RTLD_LOCAL); }

std::string lastErrorTextUtf8()
{
    // dlerror clears the error as it reports it, so a second call would return null; the text is
    // copied below.
    const char* message = ::dlerror();
    if (!message)
        return std::string();

    std::string text(message);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

void* loadOfficeLibrary(const char* installPath, std::string& libraryPath)
{
    if (!installPath)
        return nullptr;

    struct stat status;
    if (::stat(installPath, &status) != 0)
    {
        std::fprintf(stderr, "installation path \"%s\" does not exist\n", installPath);
        return nullptr;
    }

    std::string path;
    path.reserve(std::strlen(installPath) + 43);
    bool found = false;
    for (const Candidate& candidate : Candidates)
    {
        path.assign(installPath).append("/").append(candidate.fileName);
        if (accepted(path, candidate))
        {
            found = true;
            break;
        }
    }

    if (!found)
        return nullptr;

    // The first accepted file is final: if it fails to load, later candidates are not tried.
    void* library = loadLibraryUtf8(path.c_str());
    if (!library)
    {
        const std::string error = lastErrorTextUtf8();
        std::fprintf(stderr, "failed to open library '%s': %s\n", path.c_str(), error.c_str());
        return nullptr;
    }

    libraryPath = std::move(path);
    return library;
}

TOKit* loadOfficeCore(const char* installPath, const char* userProfileUrl)
{
    std::string libraryPath;
    void* library = loadOfficeLibrary(installPath, libraryPath);
    if (!library)
        return nullptr;

    auto hook2 = reinterpret_cast<TOKitHook2>(::dlsym(library, "tokit_hook_2"));
    if (hook2)
    {
        if (userProfileUrl && userProfileUrl[0] == '/')
        {
            std::fprintf(stderr, "second parameter to tok_init_2 '%s' should be a URL, not a pathname\n",
                         userProfileUrl);
            releaseLibrary(library);
            return nullptr;
        }

        return hook2(installPath, userProfileUrl);
    }

    // Without tokit_hook_2 a profile cannot be passed on, so the load fails rather than dropping
    // it silently.
    if (userProfileUrl)
    {
        std::fprintf(stderr,
                     "the TarnwickOffice version in '%s' does not support passing a user profile to the hook "
                     "function\n",
                     libraryPath.c_str());
        releaseLibrary(library);
        return nullptr;
    }

    auto hook = reinterpret_cast<TOKitHook>(::dlsym(library, "tokit_hook"));
    if (hook)
        return hook(installPath);

    std::fprintf(stderr, "failed to find hook in library '%s'\n", libraryPath.c_str());
    releaseLibrary(library);
    return nullptr;
}
