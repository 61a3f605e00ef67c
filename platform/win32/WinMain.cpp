/*
 * Turns a UTF-8 argument list into the UTF-16 globals and command line that a Windows entry point
 * expects, then runs it.
 */
#include "platform/win32/WinMain.hpp"
#include "platform/win32/Utf16.hpp"
#include "platform/win32/Window.hpp"

#include <string>
#include <vector>

namespace Platform
{
int __argc = 0;
char16_t** __wargv = nullptr;

int runWinMain(int argc, char** argv, WinMainFunction wWinMain)
{
    // Kept for the whole process, as the run time keeps its vector.
    static std::vector<std::u16string> arguments;
    static std::vector<char16_t*> pointers;
    static std::u16string commandLine;
    arguments.clear();
    for (int i = 0; i < argc; ++i)
        arguments.push_back(utf8ToUtf16(argv[i]));
    pointers.clear();
    // Done only once arguments is complete: a growing vector moves its strings, which would leave
    // earlier pointers dangling.
    for (std::u16string& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    commandLine.clear();
    // Starts at 1 to leave out the program's name: "app", "a", "b" gives "a b".
    for (std::size_t i = 1; i < arguments.size(); ++i)
        commandLine += (i > 1 ? u" " : u"") + arguments[i];
    __argc = argc;
    __wargv = pointers.data();
    return wWinMain(handleFromId<HINSTANCE>(0x400000), nullptr, commandLine.data(), SW_SHOWDEFAULT);
}
} // namespace Platform
