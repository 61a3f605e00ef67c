// reg.exe of the stand-in: "reg.exe import <file>" imports a registry file into the
// current user's store. Messages go to standard error with CR LF, as the system's tool
// writes them. For tests, TARNWICK_REG_FAIL makes it fail with that message,
// TARNWICK_REG_FAIL_SILENTLY fail without one, and TARNWICK_REG_LINGER_MS keep running
// that long after closing its output.

#include "platform/win32/Registry.hpp"
#include "platform/win32/Utf16.hpp"
#include "platform/win32/reg/RegFile.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
const char* environment(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

int finish(int code, const std::string& message)
{
    if (!message.empty())
        std::cerr << message << "\r\n";
    std::cerr.flush();
    std::cout.flush();
    if (const char* linger = environment("TARNWICK_REG_LINGER_MS"))
    {
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(linger)));
    }
    return code;
}

bool isImport(const std::string& word)
{
    std::string lower;
    for (char c : word)
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return lower == "import";
}
} // namespace

int main(int argc, char** argv)
{
    if (environment("TARNWICK_REG_FAIL_SILENTLY"))
        return finish(1, "");
    if (const char* message = environment("TARNWICK_REG_FAIL"))
        return finish(1, message);
    if (argc != 3 || !isImport(argv[1]))
        return finish(1, "ERROR: Invalid syntax.");
    // Windows programs take either separator.
    std::ifstream file(Platform::nativePath(Platform::utf8ToUtf16(argv[2])), std::ios::binary);
    if (!file)
        return finish(1, "ERROR: Error opening the file. There may be a disk or file system error.");
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    try
    {
        if (Platform::regSetValues(RegFile::parse(bytes)) != 0)
            return finish(1, "ERROR: Error accessing the registry.");
    }
    catch (const RegFile::Error& error)
    {
        return finish(1, error.what());
    }
    return finish(0, "The operation completed successfully.");
}
