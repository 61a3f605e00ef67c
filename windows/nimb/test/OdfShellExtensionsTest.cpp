/*
 * Checks the registry text that ties the ODF file types to their handler, and its import.
 * registerOdfShellExtensions() writes that text to a file below the local application data folder,
 * has reg.exe import it and removes it, reporting a failure as one line of debugger output. The
 * fixture points that folder and the registry at a temporary directory through environment
 * variables and collects the debugger output in debugLines.
 */
#include <gtest/gtest.h>

#include "common/test/TempDirectory.hpp"
#include "platform/win32/Debugger.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Registry.hpp"
#include "platform/win32/Utf16.hpp"
#include "windows/nimb/OdfShellExtensions.hpp"

#include <cstring>
#include <filesystem>
#include <mutex>

using namespace Platform;

namespace
{
const char16_t* const Product = u"Tarnwick Office Preview";
const std::u16string Handler = u"{5A1C7E20-93B4-4D6F-8E21-0C4B9F7A3D18}";

// Each line must end in CR LF; text after the last one fails the test. "a\r\n\r\n" gives "a" and
// an empty line.
std::vector<std::u16string> splitLines(const std::u16string& text)
{
    std::vector<std::u16string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find(u"\r\n", at)) != std::u16string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    EXPECT_EQ(at, text.size()) << "text after the last CR LF";
    return lines;
}

std::u16string readValue(const std::u16string& key, const char16_t* name)
{
    char16_t buffer[512];
    // The size is in bytes, not characters. A value too long for the buffer makes the call fail
    // and so reads as "(missing)" too.
    DWORD size = sizeof buffer;
    if (regGetValue(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != 0)
        return u"(missing)";
    return std::u16string(buffer);
}

class OdfShellExtensionsTest : public ::testing::Test
{
protected:
    OdfShellExtensionsTest()
        : localAppData("XDG_DATA_HOME", dir.path().c_str())
        , registry("TARNWICK_REGISTRY_FILE", (dir / "registry").c_str())
    {
        // The sink may be called from another thread, hence the mutex around debugLines.
        setDebugOutputSink([this](std::u16string_view text) {
            std::lock_guard<std::mutex> lock(mutex);
            debugLines.emplace_back(text);
        });
    }
    ~OdfShellExtensionsTest() override
    {
        // The sink holds a pointer to this fixture, so it is removed before the members go. A
        // failure armed but not used up would otherwise reach the next test.
        setDebugOutputSink({});
        clearFailures();
    }

    std::string registryFile() const { return dir / "Tarnwick Office Preview/register-shellext.reg"; }

    // Declared before the two environment overrides, because their values are built from its path.
    TempDirectory dir;
    ScopedEnv localAppData;
    ScopedEnv registry;
    std::mutex mutex;
    std::vector<std::u16string> debugLines;
};

TEST_F(OdfShellExtensionsTest, RegistryTextLayout)
{
    const std::vector<std::u16string> lines = splitLines(odfShellExtensionRegistryText());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], u"Windows Registry Editor Version 5.00");
    EXPECT_EQ(lines[1], u"");
    EXPECT_EQ(lines[2], u"[HKEY_CURRENT_USER\\Software\\Classes\\.odt\\PersistentHandler]");
    EXPECT_EQ(lines.back(), u"");

    std::vector<std::u16string> keys;
    for (std::size_t i = 2; i < lines.size(); ++i)
        if (lines[i].starts_with(u"["))
        {
            // "[HKEY_CURRENT_USER\Software\Classes\" has 36 characters; with the closing bracket
            // 37 are taken off, leaving the key below Classes.
            keys.push_back(lines[i].substr(36, lines[i].size() - 37));
            EXPECT_EQ(lines[i - 1], u"") << i; // every block follows an empty line
        }
    // 26 extensions have two blocks each, and two CLSID blocks lie between the groups: 26 + 2 + 26
    // = 54.
    ASSERT_EQ(keys.size(), 54u);
    EXPECT_EQ(keys[25], u".fodp\\PersistentHandler");
    EXPECT_EQ(keys[26], u"CLSID\\" + Handler);
    EXPECT_EQ(keys[27], u"CLSID\\" + Handler +
                            u"\\PersistentAddinsRegistered\\{89BCB740-6119-101A-BCB7-00DD010655AF}");
    EXPECT_EQ(keys[28], u"SystemFileAssociations\\.odt");
    EXPECT_EQ(keys[53], u"SystemFileAssociations\\.fodp");
    EXPECT_EQ(lines[3], u"@=\"" + Handler + u"\"");
    // Two heading lines, then three lines (key, value, empty) for each of the 26 handler blocks
    // and the two CLSID blocks: 2 + 78 + 3 + 3 = 86 is the key line of the first property block.
    const std::size_t firstProperties = 2 + 3 * 26 + 3 + 3;
    EXPECT_TRUE(lines[firstProperties + 1].starts_with(u"\"FullDetails\"=\"prop:System.PropGroup.Description;"));
    EXPECT_EQ(lines[firstProperties + 2],
              u"\"PreviewDetails\"=\"prop:System.Title;*System.Author;*System.Subject;*System.Comment\"");
}

TEST_F(OdfShellExtensionsTest, WrittenFileIsUtf16WithByteOrderMark)
{
    failCall("GetSystemDirectoryW"); // stops before the import, so the file stays
    registerOdfShellExtensions(Product);
    const std::string bytes = readAll(registryFile());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    const std::u16string text = odfShellExtensionRegistryText();
    // Two bytes of mark, then two for each UTF-16 unit. FF FE announces little-endian order, which
    // is what the comparison with the text in memory relies on.
    ASSERT_EQ(bytes.size(), 2 + 2 * text.size());
    EXPECT_EQ(std::memcmp(bytes.data() + 2, text.data(), 2 * text.size()), 0);
}

TEST_F(OdfShellExtensionsTest, ImportFillsTheRegistryAndRemovesTheFile)
{
    registerOdfShellExtensions(Product);
    // A null name reads the default value of the key, written as "@" in the text.
    EXPECT_EQ(readValue(u"Software\\Classes\\.fodp\\PersistentHandler", nullptr), Handler);
    EXPECT_EQ(readValue(u"Software\\Classes\\CLSID\\" + Handler, nullptr),
              u"Tarnwick Office ODF IFilter Persistent Handler");
    EXPECT_EQ(readValue(u"Software\\Classes\\SystemFileAssociations\\.sxm", u"PreviewDetails"),
              u"prop:System.Title;*System.Author;*System.Subject;*System.Comment");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Tarnwick Office Preview"));
    EXPECT_FALSE(std::filesystem::exists(registryFile()));
    EXPECT_TRUE(debugLines.empty());
}

TEST_F(OdfShellExtensionsTest, FailedImportIsReportedOnTheDebuggerOutput)
{
    struct Case
    {
        const char* variable;
        const char* value;
        std::u16string line;
    };
    // The bytes C3 A9 are UTF-8 for U+00E9, so the message must be decoded and not widened byte by
    // byte. When reg.exe fails without a word, a fixed text takes the place of its message.
    const Case cases[] = {
        {"TARNWICK_REG_FAIL", "ERROR: Access is denied. \xc3\xa9", u"ERROR: Access is denied. \u00e9"},
        {"TARNWICK_REG_FAIL_SILENTLY", "1", u"(no diagnostic on stderr)"},
    };
    for (const Case& c : cases)
    {
        debugLines.clear();
        ScopedEnv fail(c.variable, c.value);
        registerOdfShellExtensions(Product);
        // Comparing the whole list also proves that a failure is reported once.
        EXPECT_EQ(debugLines, std::vector<std::u16string>{u"registerOdfShellExtensions: reg.exe failed: " + c.line +
                                                          u"\n"});
        EXPECT_FALSE(std::filesystem::exists(registryFile()));
    }
}

TEST_F(OdfShellExtensionsTest, AnImportThatOutlivesTheWaitIsNotReportedFailed)
{
    // reg.exe closes its output, then runs on past the first five-second wait.
    ScopedEnv linger("TARNWICK_REG_LINGER_MS", "5600");
    // 5600 ms outlast the 5000 ms wait, so the wait does time out. That must count as no failure,
    // and the file must still be gone on return.
    registerOdfShellExtensions(Product);
    EXPECT_TRUE(debugLines.empty());
    EXPECT_EQ(readValue(u"Software\\Classes\\.odt\\PersistentHandler", nullptr), Handler);
    EXPECT_FALSE(std::filesystem::exists(registryFile()));
}
} // namespace
