/*
 * Starts child programs through createProcess and checks their arguments, handles, output and exit
 * codes, among them the reg.exe and Valdrun.exe of the system directory. run() does the common
 * work: it ties the child's output to a pipe, waits, drains the pipe and collects the exit code.
 * The children inherit this process's environment, so the tests steer them with variables set
 * beforehand. What reg.exe imports is read back here with regGetValue, through the registry file
 * that both sides find by its variable.
 */
#include <gtest/gtest.h>

#include "platform/win32/Error.hpp"
#include "platform/win32/Process.hpp"
#include "platform/win32/Registry.hpp"
#include "platform/win32/Shell.hpp"
#include "platform/win32/Utf16.hpp"
#include "platform/win32/test/ScratchDir.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace Platform;

namespace
{
std::u16string systemDirectory()
{
    char16_t folder[260];
    const UINT length = getSystemDirectory(folder, 260);
    return std::u16string(folder, length);
}

struct Outcome
{
    DWORD exitCode = 0;
    std::string output;
};

// Starts a command line with standard output and error on one pipe, as the host starts
// reg.exe: waits up to waitMs, then reads until the pipe ends.
Outcome run(std::u16string commandLine, DWORD waitMs = 5000, DWORD* earlyExitCode = nullptr)
{
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    // The pipe is read only after the first wait, so a child that writes more than it holds stalls
    // until waitMs is over and then carries on.
    EXPECT_TRUE(createPipe(&readEnd, &writeEnd, nullptr, 65536));
    STARTUPINFOW startup;
    startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr; // reads as /dev/null, whatever this process's input is
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION info;
    const BOOL started = createProcess(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                       nullptr, nullptr, &startup, &info);
    // Must come before the reading: while this process holds a write end, the pipe never ends and
    // readFile would block for good.
    closeHandle(writeEnd);
    Outcome result;
    if (!started)
    {
        closeHandle(readEnd);
        // Marks a program that did not start. Callers may then ask getLastError, so the closing of
        // the handles above must leave the error of createProcess untouched.
        result.exitCode = 0xDEAD;
        return result;
    }
    // Running out of time is no failure here; the exit code taken next is then STILL_ACTIVE.
    waitForSingleObject(info.hProcess, waitMs);
    if (earlyExitCode)
        getExitCodeProcess(info.hProcess, earlyExitCode);
    char buffer[1024];
    DWORD got = 0;
    while (readFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
        result.output.append(buffer, got);
    closeHandle(readEnd);
    // The end of the pipe shows that the output was closed, not that the process has ended, so the
    // final exit code needs a second wait.
    waitForSingleObject(info.hProcess, INFINITE);
    getExitCodeProcess(info.hProcess, &result.exitCode);
    closeHandle(info.hProcess);
    closeHandle(info.hThread);
    return result;
}

// Gives the text as the bytes of a UTF-16 file: the mark FF FE, then the low byte of each unit
// first, so that W (0x57) becomes 57 00.
std::string utf16File(std::u16string_view text)
{
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text)
    {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

class RegExe : public ::testing::Test
{
protected:
    // dir is new for each test, so each one starts with an empty registry. The three unset
    // variables make reg.exe fail or linger, and one left over would upset the next import.
    void SetUp() override
    {
        ::setenv("TARNWICK_REGISTRY_FILE", dir.file("registry").c_str(), 1);
        for (const char* name : {"TARNWICK_REG_FAIL", "TARNWICK_REG_FAIL_SILENTLY", "TARNWICK_REG_LINGER_MS"})
            ::unsetenv(name);
    }
    void TearDown() override { SetUp(); }

    Outcome import(const std::string& bytes, DWORD waitMs = 5000, DWORD* early = nullptr)
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before reg.exe opens it.
        std::ofstream(dir.file("import.reg"), std::ios::binary) << bytes;
        // The host joins the file name with a backslash.
        const std::u16string path = utf8ToUtf16(dir.path.string()) + u"\\import.reg";
        return run(u"\"" + systemDirectory() + u"\\reg.exe\" import \"" + path + u"\"", waitMs, early);
    }

    ScratchDir dir;
};
} // namespace

TEST(CommandLine, SplitsAsTheWindowsRunTime)
{
    struct Case
    {
        std::u16string line;
        std::vector<std::u16string> args;
    };
    // In the third line, three backslashes and a quote give one backslash and a literal quote, and
    // a doubled quote inside quotes gives one quote. In the last, two backslashes before a quote
    // give one backslash, and the quote opens a quoted part that keeps its space. An empty pair of
    // quotes is an argument of its own.
    const Case cases[] = {
        {u"\"C:\\Sys\\reg.exe\" import \"C:\\a b\\r.reg\"", {u"C:\\Sys\\reg.exe", u"import", u"C:\\a b\\r.reg"}},
        {u"Valdrun file:///D:/Temp/p.pdf", {u"Valdrun", u"file:///D:/Temp/p.pdf"}},
        {u"p a\\\\\\\"b \"c\"\"d\" e\\f", {u"p", u"a\\\"b", u"c\"d", u"e\\f"}},
        {u"p \"\"  \t x", {u"p", u"", u"x"}},
        {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(commandLineToArgv(c.line), c.args) << utf16ToUtf8(c.line);
}

TEST(Processes, MissingProgramFailsToStart)
{
    EXPECT_EQ(run(u"/no/such/program.exe arg").exitCode, 0xDEADu);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Processes, ChildGetsOnlyItsStandardHandles)
{
    ScratchDir dir;
    // Held open while the child runs. run() asks for handles to be inherited, yet neither this one
    // nor the read end of the pipe may show up in the child.
    HANDLE unrelated = createFile(utf8ToUtf16(dir.file("held")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  0, nullptr);
    // The listing's own directory descriptor is the 3.
    EXPECT_EQ(run(u"/bin/ls /proc/self/fd").output, "0\n1\n2\n3\n");
    closeHandle(unrelated);
}

TEST_F(RegExe, ImportsThroughAPipe)
{
    const Outcome result = import(utf16File(u"Windows Registry Editor Version 5.00\r\n\r\n"
                                        u"[HKEY_CURRENT_USER\\Software\\Classes\\.odt\\PersistentHandler]\r\n"
                                        u"@=\"{5A1C7E20-93B4-4D6F-8E21-0C4B9F7A3D18}\"\r\n\r\n"
                                        u"[HKEY_CURRENT_USER\\Software\\Test]\r\n"
                                        u"\"Quote\"=\"a \\\"b\\\" \\\\c\"\r\n"
                                        u"\"AppsUseLightTheme\"=dword:00000001\r\n\r\n"));
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.output, "The operation completed successfully.\r\n");
    char16_t text[64];
    DWORD size = sizeof text;
    ASSERT_EQ(regGetValue(HKEY_CURRENT_USER, u"software\\classes\\.ODT\\PersistentHandler", nullptr, RRF_RT_REG_SZ,
                          nullptr, text, &size),
              0);
    EXPECT_EQ(std::u16string(text), u"{5A1C7E20-93B4-4D6F-8E21-0C4B9F7A3D18}");
    // The call before wrote the length it used into size, so the full capacity has to be set
    // again.
    size = sizeof text;
    ASSERT_EQ(regGetValue(HKEY_CURRENT_USER, u"Software\\Test", u"quote", RRF_RT_REG_SZ, nullptr, text, &size), 0);
    EXPECT_EQ(std::u16string(text), u"a \"b\" \\c");
    DWORD light = 0;
    size = sizeof light;
    EXPECT_EQ(regGetValue(HKEY_CURRENT_USER, u"Software\\Test", u"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr,
                          &light, &size),
              0);
    EXPECT_EQ(light, 1u);
}

TEST_F(RegExe, BadInputExitsWithOneAndAMessage)
{
    struct Case
    {
        std::string bytes;
        std::string message;
    };
    // In turn: 8-bit text without the UTF-16 mark, a header of another format, a root other than
    // HKEY_CURRENT_USER, and a dword of two digits where eight are needed.
    const Case cases[] = {
        {"Windows Registry Editor Version 5.00\r\n", "ERROR: The specified file is not a registry script.\r\n"},
        {utf16File(u"REGEDIT4\r\n"), "ERROR: The specified file is not a registry script.\r\n"},
        {utf16File(u"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n@=\"x\"\r\n"),
         "ERROR: Error accessing the registry.\r\n"},
        {utf16File(u"Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\A]\r\n\"x\"=dword:12\r\n"),
         "ERROR: Invalid value line.\r\n"},
    };
    for (const Case& c : cases)
    {
        const Outcome result = import(c.bytes);
        EXPECT_EQ(result.exitCode, 1u);
        EXPECT_EQ(result.output, c.message);
    }
    DWORD size = 0;
    // The refused HKEY_LOCAL_MACHINE entry must not have landed under the current user instead.
    EXPECT_EQ(regGetValue(HKEY_CURRENT_USER, u"Software", nullptr, RRF_RT_ANY, nullptr, nullptr, &size),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegExe, FailsOnDemand)
{
    ::setenv("TARNWICK_REG_FAIL", "ERROR: Access is denied.", 1);
    // The script itself is valid, so the failure can come from the variable alone.
    const Outcome loud = import(utf16File(u"Windows Registry Editor Version 5.00\r\n"));
    EXPECT_EQ(loud.exitCode, 1u);
    EXPECT_EQ(loud.output, "ERROR: Access is denied.\r\n");
    ::unsetenv("TARNWICK_REG_FAIL");
    ::setenv("TARNWICK_REG_FAIL_SILENTLY", "1", 1);
    const Outcome silent = import(utf16File(u"Windows Registry Editor Version 5.00\r\n"));
    EXPECT_EQ(silent.exitCode, 1u);
    EXPECT_EQ(silent.output, "");
}

TEST_F(RegExe, LingeringAfterClosingItsOutput)
{
    ::setenv("TARNWICK_REG_LINGER_MS", "400", 1);
    DWORD early = 0;
    // The first wait ends after 50 ms while reg.exe stays for 400 ms after closing its output. The
    // early code is therefore STILL_ACTIVE, yet the output is whole and the second wait in run()
    // still finds the real exit code.
    const Outcome result = import(utf16File(u"Windows Registry Editor Version 5.00\r\n"), 50, &early);
    EXPECT_EQ(early, STILL_ACTIVE);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.output, "The operation completed successfully.\r\n");
}

TEST(Valdrun, RecordsTheUrlAndDeletesThePdf)
{
    ScratchDir dir;
    const std::string pdf = dir.file("p.pdf");
    std::ofstream(pdf) << "%PDF-1.4";
    const std::string record = dir.file("printed.txt");
    ::setenv("TARNWICK_PRINT_RECORD", record.c_str(), 1);
    const std::u16string url = u"file://" + utf8ToUtf16(pdf);
    std::u16string commandLine = u"Valdrun " + url;
    const std::u16string program = systemDirectory() + u"\\Valdrun.exe";
    STARTUPINFOW startup;
    PROCESS_INFORMATION info;
    // The program is named separately, so the first word of the command line is just the child's
    // own name for itself.
    ASSERT_TRUE(createProcess(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                              &startup, &info));
    EXPECT_EQ(waitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    // Starts at 99 so that a call that stores nothing cannot pass for exit code 0.
    DWORD code = 99;
    getExitCodeProcess(info.hProcess, &code);
    closeHandle(info.hProcess);
    closeHandle(info.hThread);
    ::unsetenv("TARNWICK_PRINT_RECORD");
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(std::filesystem::exists(pdf));
    std::ifstream in(record);
    const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(recorded, utf16ToUtf8(url) + "\n");
}
