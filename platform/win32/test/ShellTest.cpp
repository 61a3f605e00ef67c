/*
 * Checks the shell and user calls: known folders, interface language, user and program names,
 * content types, and actions such as opening a file or showing a message box. Folders and language
 * come from environment variables, which EnvironmentGuard changes for the length of a test.
 * Actions are recorded and their answers scripted, and since that record is shared, resetShell
 * clears it around the test that counts entries.
 */
#include <gtest/gtest.h>

#include "platform/win32/Error.hpp"
#include "platform/win32/Shell.hpp"
#include "platform/win32/Utf16.hpp"
#include "platform/win32/test/ScratchDir.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>

using namespace Platform;

namespace
{
// Sets or clears environment variables for one test and puts them back after.
class EnvironmentGuard
{
public:
    void set(const char* name, const char* value)
    {
        const char* old = std::getenv(name);
        // Copied into a string before the change below, as setenv may invalidate what getenv
        // returned. A name set twice is saved twice, the second time with the value this test gave
        // it.
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvironmentGuard()
    {
        // Backwards, so that the oldest value of a name is put back last. With XDG_DATA_HOME set
        // twice, /data/here returns first and then the value from before the test.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

std::u16string knownFolder(const KNOWNFOLDERID& id)
{
    char16_t* path = nullptr;
    EXPECT_EQ(shGetKnownFolderPath(id, 0, nullptr, &path), S_OK);
    // A failed call leaves path null, which becomes an empty string here.
    std::u16string result = path ? path : u"";
    coTaskMemFree(path);
    return result;
}

std::u16string uiLanguage()
{
    char16_t name[85];
    // name is read only when both calls succeed, as it has no content before; an empty result
    // stands for no language.
    return getUserDefaultUILanguage() && lcidToLocaleName(0, name, 85, 0) ? name : u"";
}
} // namespace

TEST(Shell, KnownFoldersFollowXdg)
{
    EnvironmentGuard env;
    env.set("HOME", "/home/someone");
    env.set("XDG_DATA_HOME", "/data/here");
    env.set("XDG_DOCUMENTS_DIR", nullptr);
    EXPECT_EQ(knownFolder(FOLDERID_LocalAppData), u"/data/here");
    EXPECT_EQ(knownFolder(FOLDERID_Documents), u"/home/someone/Documents");
    // A relative path counts as unset, so the folder falls back to .local/share under HOME.
    env.set("XDG_DATA_HOME", "relative/is/ignored");
    EXPECT_EQ(knownFolder(FOLDERID_LocalAppData), u"/home/someone/.local/share");
    failCall("SHGetKnownFolderPath");
    char16_t* path = nullptr;
    EXPECT_EQ(shGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path), E_FAIL);
    EXPECT_EQ(path, nullptr);
}

TEST(Shell, UiLanguageFromTheLocaleVariables)
{
    EnvironmentGuard env;
    struct Case
    {
        const char* all;
        const char* messages;
        std::u16string expected;
    };
    // LC_ALL wins over LC_MESSAGES, even when it is C and so names no language. The encoding and
    // modifier are dropped: pt_BR.UTF-8@x becomes pt-BR.
    for (const Case& c : {Case{"de_DE.UTF-8", "fr_FR", u"de-DE"}, Case{nullptr, "pt_BR.UTF-8@x", u"pt-BR"},
                          Case{"C", "de_DE", u""}, Case{nullptr, "POSIX", u""}, Case{nullptr, nullptr, u""}})
    {
        env.set("LC_ALL", c.all);
        env.set("LC_MESSAGES", c.messages);
        EXPECT_EQ(uiLanguage(), c.expected) << (c.all ? c.all : "-") << " " << (c.messages ? c.messages : "-");
    }
}

TEST(Shell, UserAndProgram)
{
    char16_t name[256];
    DWORD size = 256;
    ASSERT_TRUE(getUserName(name, &size));
    // getUserName counts the terminator in size, while getModuleFileName below returns the length
    // without it.
    EXPECT_EQ(size, std::u16string(name).size() + 1);
    DWORD tiny = 1;
    EXPECT_FALSE(getUserName(name, &tiny));
    EXPECT_EQ(getLastError(), ERROR_INSUFFICIENT_BUFFER);
    char16_t path[1000];
    const DWORD length = getModuleFileName(nullptr, path, 1000);
    EXPECT_TRUE(utf16ToUtf8(std::u16string(path, length)).ends_with("/platform_win32_tests"));
    // A path that does not fit is cut to three characters and a terminator, and the return value
    // equals the buffer size.
    EXPECT_EQ(getModuleFileName(nullptr, path, 4), 4u);
    EXPECT_EQ(getLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(path[3], 0);
}

TEST(Shell, ContentTypesFromTheMimeTypesFile)
{
    ScratchDir dir;
    std::ofstream(dir.file("mime.types")) << "# comment\napplication/vnd.oasis.opendocument.text\todt\n"
                                             "image/jpeg jpeg jpg jpe\n";
    setMimeTypesFile(dir.file("mime.types"));
    char16_t type[200];
    DWORD size = 200;
    EXPECT_EQ(assocQueryString(0, ASSOCSTR_CONTENTTYPE, u".JPG", nullptr, type, &size), S_OK);
    EXPECT_EQ(std::u16string(type), u"image/jpeg");
    // image/jpeg has 10 characters, and the terminator makes 11. Since the call writes this count
    // back, size is set anew before each query.
    EXPECT_EQ(size, 11u);
    size = 200;
    EXPECT_EQ(assocQueryString(0, ASSOCSTR_CONTENTTYPE, u".odt", nullptr, type, &size), S_OK);
    size = 200;
    EXPECT_EQ(assocQueryString(0, ASSOCSTR_CONTENTTYPE, u".nope", nullptr, type, &size),
              hresultFromWin32(ERROR_NO_ASSOCIATION));
    size = 5;
    EXPECT_EQ(assocQueryString(0, ASSOCSTR_CONTENTTYPE, u".jpg", nullptr, type, &size), E_POINTER);
    resetShell();
}

TEST(Shell, ActionsAreRecordedAndAnswersScripted)
{
    resetShell();
    ScratchDir dir;
    shellExecute(nullptr, u"open", u"C:\\x\\LICENSE.html", nullptr, nullptr, 1);
    ITEMIDLIST* list = nullptr;
    // An empty name gives the folder's path with a slash at its end, and foldersShown() is
    // expected to keep it in that form.
    ASSERT_EQ(shParseDisplayName(utf8ToUtf16(dir.file("")).c_str(), nullptr, &list, 0, nullptr), S_OK);
    EXPECT_EQ(shOpenFolderAndSelectItems(list, 0, nullptr, 0), S_OK);
    coTaskMemFree(list);
    EXPECT_NE(shParseDisplayName(u"/no/such/file", nullptr, &list, 0, nullptr), S_OK);
    // IDOK is the answer when none has been scripted.
    EXPECT_EQ(messageBox(nullptr, u"Call to RegisterClassExW failed", u"Tarnwick Office Preview", MB_OK), IDOK);
    setNextMessageBoxAnswer(IDNO);
    EXPECT_EQ(messageBox(nullptr, u"Save?", u"t", MB_YESNO), IDNO);
    ASSERT_EQ(shellExecutions().size(), 1u);
    EXPECT_EQ(shellExecutions()[0].verb, u"open");
    EXPECT_EQ(foldersShown(), std::vector<std::u16string>{utf8ToUtf16(dir.file(""))});
    EXPECT_EQ(messageBoxes()[0].text, u"Call to RegisterClassExW failed");
    resetShell();
}
