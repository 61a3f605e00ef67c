#include <cstdio>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/FileStamp.hpp"
#include "common/JsonUtil.hpp"
#include "common/test/FileTime.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"

namespace
{
std::optional<FileStamp> parsed(const std::string& json)
{
    JsonUtil::ObjectPtr object;
    if (!JsonUtil::parseJSON(json, object))
        return std::nullopt;
    return FileStamp::from(object);
}
} // namespace

// Each part of the stamp tells versions apart that the others do not: the
// nanoseconds within one second, the size at the same time, and the identity
// of a file put in place by renaming, with everything else equal.
TEST(FileStampTest, TellsVersionsThatTheWholeSecondDoesNot)
{
    TempDirectory folder;
    const std::string path = folder.write("a.odt", "mine");
    setFileTime(path, 1714558830, 100);
    const std::optional<FileStamp> mine = FileStamp::of(path);
    ASSERT_TRUE(mine);
    struct stat status;
    ASSERT_EQ(0, ::stat(path.c_str(), &status));
    EXPECT_EQ(1714558830LL * 1'000'000'000 + 100, mine->mtimeNs);
    EXPECT_EQ(4u, mine->size);
    EXPECT_EQ(static_cast<uint64_t>(status.st_dev), mine->dev);
    EXPECT_EQ(static_cast<uint64_t>(status.st_ino), mine->ino);

    setFileTime(path, 1714558830, 200);
    EXPECT_NE(mine, FileStamp::of(path));
    folder.write("a.odt", "theirs");
    setFileTime(path, 1714558830, 100);
    EXPECT_NE(mine, FileStamp::of(path));
    const std::string other = folder.write("b.odt", "mine");
    setFileTime(other, 1714558830, 100);
    ASSERT_EQ(0, std::rename(other.c_str(), path.c_str()));
    const std::optional<FileStamp> renamed = FileStamp::of(path);
    ASSERT_TRUE(renamed);
    EXPECT_NE(mine->ino, renamed->ino);
    EXPECT_EQ(mine->mtimeNs, renamed->mtimeNs);
    EXPECT_EQ(mine->size, renamed->size);

    EXPECT_FALSE(FileStamp::of(folder / "missing.odt"));
}

// The stamp travels as a member added to a save result's JSON text, which
// stays as it was otherwise; a result without it, or with a malformed one,
// gives none (malformed: with a warning).
TEST(FileStampTest, TravelsAsAJsonMember)
{
    const FileStamp stamp{-1'500'000'000, 12, 2049, 18446744073709551615ULL};
    const std::string result = "{\"commandName\":\".uno:Save\",\"success\":true}";
    EXPECT_EQ("{\"commandName\":\".uno:Save\",\"success\":true,\"fileStamp\":{\"mtimeNs\":-1500000000,\"size\":12,"
              "\"dev\":2049,\"ino\":18446744073709551615}}",
              stamp.addedTo(result));
    EXPECT_EQ(stamp, parsed(stamp.addedTo(result)));
    EXPECT_EQ(stamp, parsed(stamp.addedTo(" { } \n")));
    EXPECT_EQ("not json", stamp.addedTo("not json"));
    EXPECT_EQ("1969-12-31T23:59:58.500000000Z size 12 dev 2049 ino 18446744073709551615", stamp.toString());

    EXPECT_FALSE(parsed(result));
    LogCapture capture("warning");
    EXPECT_FALSE(parsed("{\"fileStamp\":\"1 2 3 4\"}"));
    EXPECT_FALSE(parsed("{\"fileStamp\":{\"mtimeNs\":1,\"size\":-2,\"dev\":3,\"ino\":4}}"));
    EXPECT_FALSE(parsed("{\"fileStamp\":{\"mtimeNs\":1,\"size\":2,\"dev\":3}}"));
    EXPECT_TRUE(capture.contains("Ignoring a malformed fileStamp"));
}
