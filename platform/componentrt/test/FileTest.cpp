/*
 * Tests the file functions against real files, and the expansion of bootstrap variables. Each
 * FileTest object builds a small folder under the system's temporary directory and removes it in
 * its destructor. The helpers urlOf and expand wrap C-style string functions: the raw reference is
 * released once an OUString holds its own. File functions take URLs, so paths pass through urlOf
 * first.
 */
#include "platform/componentrt/Bootstrap.hpp"
#include "platform/componentrt/OUString.hpp"
#include "platform/componentrt/OslFile.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

using rtl::OUString;

namespace
{
OUString urlOf(const std::filesystem::path& path)
{
    rtl_uString* url = nullptr;
    OUString system = OUString::fromUtf8(path.string());
    EXPECT_EQ(osl_getFileURLFromSystemPath(system.handle(), &url), osl_File_E_None);
    OUString result(url);
    rtl_uString_release(url);
    return result;
}

class FileTest : public ::testing::Test
{
protected:
    // The object's address in the name keeps fixtures alive at the same time in one process apart.
    // The space in "sub dir" and the non-ASCII file name are there to exercise URL escaping.
    FileTest()
        : m_folder(std::filesystem::temp_directory_path()
                   / ("componentrt-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-"
                      + std::to_string(reinterpret_cast<std::uintptr_t>(this))))
    {
        std::filesystem::create_directories(m_folder / "sub dir");
        write("a.tmr", "0123456789");
        write("sub dir/b.TMR", "x");
        write("\xC3\xA4.txt", "");
    }
    ~FileTest() override { std::filesystem::remove_all(m_folder); }

    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // test asks for the size.
    void write(const std::string& name, const std::string& content) { std::ofstream(m_folder / name) << content; }

    std::filesystem::path m_folder;
};
} // namespace

TEST_F(FileTest, DirectoryListingGivesNamesAndUrls)
{
    oslDirectory directory = nullptr;
    ASSERT_EQ(osl_openDirectory(urlOf(m_folder).handle(), &directory), osl_File_E_None);
    std::set<std::u16string> names;
    oslDirectoryItem item = nullptr;
    // Ends at the first result other than success, which includes the normal end of the listing.
    while (osl_getNextDirectoryItem(directory, &item, 0) == osl_File_E_None)
    {
        // The first member tells the callee the size of the structure, and the string pointers
        // start as null.
        oslFileStatus status{sizeof(oslFileStatus), 0, osl_File_Type_Unknown, 0, nullptr, nullptr};
        ASSERT_EQ(osl_getFileStatus(item, &status, osl_FileStatus_Mask_FileName | osl_FileStatus_Mask_FileURL),
                  osl_File_E_None);
        EXPECT_EQ(status.uValidFields, osl_FileStatus_Mask_FileName | osl_FileStatus_Mask_FileURL);
        OUString name(status.ustrFileName);
        OUString url(status.ustrFileURL);
        names.insert(std::u16string(name.view()));
        // The URL from the listing must equal one built from the name alone, so both ways have to
        // escape alike.
        EXPECT_EQ(url, urlOf(m_folder / name.toUtf8().getStr()));
        rtl_uString_release(status.ustrFileName);
        rtl_uString_release(status.ustrFileURL);
        osl_releaseDirectoryItem(item);
    }
    osl_closeDirectory(directory);
    // The listing does not descend: "b.TMR" inside "sub dir" is absent.
    EXPECT_EQ(names, (std::set<std::u16string>{u"a.tmr", u"sub dir", u"\u00E4.txt"}));
    EXPECT_TRUE(urlOf(m_folder / "sub dir").endsWith(u"/sub%20dir"));
}

TEST_F(FileTest, FilesOpenSizeAndMap)
{
    oslFileHandle file = nullptr;
    ASSERT_EQ(osl_openFile(urlOf(m_folder / "a.tmr").handle(), &file, osl_File_OpenFlag_Read), osl_File_E_None);
    sal_uInt64 size = 0;
    ASSERT_EQ(osl_getFileSize(file, &size), osl_File_E_None);
    EXPECT_EQ(size, 10u);
    void* address = nullptr;
    ASSERT_EQ(osl_mapFile(file, &address, size, 0, osl_File_MapFlag_RandomAccess), osl_File_E_None);
    EXPECT_EQ(std::memcmp(address, "0123456789", 10), 0);
    // Takes the same address and size as the mapping, and comes before the file is closed.
    EXPECT_EQ(osl_unmapMappedFile(file, address, size), osl_File_E_None);
    EXPECT_EQ(osl_closeFile(file), osl_File_E_None);

    oslDirectory directory = nullptr;
    EXPECT_EQ(osl_openFile(urlOf(m_folder / "missing").handle(), &file, osl_File_OpenFlag_Read), osl_File_E_NOENT);
    EXPECT_EQ(osl_openDirectory(urlOf(m_folder / "missing").handle(), &directory), osl_File_E_NOENT);
    // Only file URLs are accepted, and an encoded null character is refused as invalid rather than
    // cutting the path short at "/a".
    EXPECT_EQ(osl_openFile(OUString(u"http://host/a").handle(), &file, osl_File_OpenFlag_Read), osl_File_E_INVAL);
    EXPECT_EQ(osl_openFile(OUString(u"file:///a%00b").handle(), &file, osl_File_OpenFlag_Read), osl_File_E_INVAL);
}

namespace
{
OUString expand(const OUString& macro)
{
    rtl_uString* text = macro.handle();
    // The expansion may put another string in place of text, so it needs a reference of its own;
    // the handle alone belongs to macro. Whatever text points to afterwards is released.
    rtl_uString_acquire(text);
    rtl_bootstrap_expandMacros(&text);
    OUString result(text);
    rtl_uString_release(text);
    return result;
}
} // namespace

TEST(BootstrapTest, ExpandsTheBrandBaseDirOnly)
{
    OUString folder = expand(u"$BRAND_BASE_DIR/share/tamsel");
    EXPECT_TRUE(folder.startsWith(u"file:///"));
    EXPECT_TRUE(folder.endsWith(u"/share/tamsel"));
    EXPECT_EQ(folder.indexOf(u"$"), -1);

    OUString name(u"BRAND_BASE_DIR");
    OUString value(u"file:///opt/office");
    // The default is checked before this, because the value set here is not taken back.
    rtl_bootstrap_set(name.handle(), value.handle());
    // The braces end the name, so "/a" is kept as text, and the unknown $OTHER stays as written.
    EXPECT_EQ(expand(u"${BRAND_BASE_DIR}/a $OTHER"), u"file:///opt/office/a $OTHER");
    EXPECT_EQ(expand(u"no variables"), u"no variables");
}
