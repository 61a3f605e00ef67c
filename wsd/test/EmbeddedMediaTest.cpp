/*
 * Checks how a broker turns the JSON description of an embedded media object into the path of a
 * local file. Each test makes its own broker and real files in a temporary directory, hands
 * descriptions to addEmbeddedMedia and asks getEmbeddedMediaPath for a tag and a member. A lookup
 * that is refused gives an empty string, and its reason is checked in the log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "wsd/DocumentBroker.hpp"

namespace
{
const std::string Doc = "file:///E:/docs/media.odp";

std::shared_ptr<DocumentBroker> makeBroker()
{
    return DocumentBroker::create(DocumentBroker::ChildType::Interactive, Doc, Poco::URI(Doc), "/media.odp", "", 0);
}

// The member is the JSON key that holds the URL, "url" or "str" in these tests. The values are
// pasted in unescaped, so a quote or backslash in them would break the JSON.
std::string media(const std::string& id, const std::string& member, const std::string& url)
{
    return "{\"id\":\"" + id + "\",\"" + member + "\":\"" + url + "\",\"mimeType\":\"video/mp4\"}";
}
} // namespace

// The media files live where the core writes them: in the temporary folder.
TEST(EmbeddedMediaTest, LookupsServeOnlyFilesOfTheTemporaryFolder)
{
    TempDirectory dir;
    const std::string file = dir.write("m1.mp4", "video");
    const std::string spaced = dir.write("m 1.vtt", "WEBVTT");
    // The link lies inside the folder and its target is a file that is served by its own name, so
    // a refusal can only come from the link itself.
    std::filesystem::create_symlink(file, dir / "link.mp4");
    // Needed for paths that climb out and come back: with a folder /tmp/x, "/tmp/x/../x/m1.mp4"
    // still names the existing file, so the refusal is due to the climbing and not to a missing
    // file.
    const std::string folderName = std::filesystem::path(dir.path()).filename().string();
    auto broker = makeBroker();
    const std::string invalid = "Invalid media object in Doc [" + broker->getDocId() + "] with tag [";

    struct Case
    {
        std::string name;
        // The id the description is stored under; the tag below is what the lookup asks for.
        std::string id;
        std::string json;
        std::string tag;
        std::string member;
        std::string expected;
        // A part of the expected log line; when empty, the log is not checked.
        std::string logged;
    };
    const Case cases[] = {
        {"file URL", "m1", media("m1", "url", "file://" + file), "m1", "url", file, ""},
        {"capitals", "m1", media("m1", "url", "FILE://" + file), "m1", "url", file, ""},
        {"escaped text track", "m1", media("m1", "str", "file://" + dir.path() + "/m%201.vtt"), "m1", "str", spaced,
         ""},
        {"no text track", "m1", media("m1", "url", "file://" + file), "m1", "str", "",
         "] with tag [m1] has no [str]"},
        {"id mismatch", "m1", media("m2", "url", "file://" + file), "m1", "url", "",
         invalid + "m1] (ID does not match search)"},
        {"unknown id", "m1", media("m1", "url", "file://" + file), "m9", "url", "",
         "Invalid media request in Doc [" + broker->getDocId() + "] with tag [m9]"},
        {"https", "m1", media("m1", "url", "https://example.com/m1.mp4"), "m1", "url", "",
         invalid + "m1] (URL does not start with file://)"},
        {"bare scheme", "m1", media("m1", "url", "file://"), "m1", "url", "", "(URL does not start with file://)"},
        {"not JSON", "m1", "{\"id\":", "m1", "url", "", invalid + "m1] (could not parse JSON)"},
        {"outside", "m1", media("m1", "url", "file:///etc/hostname"), "m1", "url", "",
         "(not a media file in the temporary folder)"},
        {"climbing", "m1", media("m1", "url", "file://" + dir.path() + "/../" + folderName + "/m1.mp4"), "m1", "url",
         "", "(not a media file in the temporary folder)"},
        {"escaped climbing", "m1", media("m1", "url", "file://" + dir.path() + "/%2E%2E/" + folderName + "/m1.mp4"),
         "m1", "url", "", "(not a media file in the temporary folder)"},
        {"link", "m1", media("m1", "url", "file://" + dir.path() + "/link.mp4"), "m1", "url", "",
         "(not a media file in the temporary folder)"},
        {"folder", "m1", media("m1", "url", "file://" + dir.path()), "m1", "url", "",
         "(not a media file in the temporary folder)"},
    };
    for (const Case& c : cases)
    {
        // All cases share one broker and the id m1, so each relies on its description replacing
        // the one before. No case adds m9, which keeps it unknown.
        broker->addEmbeddedMedia(c.id, c.json);
        LogCapture capture("trace");
        EXPECT_EQ(c.expected, broker->getEmbeddedMediaPath(c.tag, c.member)) << c.name;
        if (!c.logged.empty())
        {
            EXPECT_TRUE(capture.contains(c.logged)) << c.name;
        }
    }
}

TEST(EmbeddedMediaTest, LaterDescriptionReplacesTheEarlier)
{
    TempDirectory dir;
    const std::string first = dir.write("a.mp4", "a");
    const std::string second = dir.write("b.mp4", "b");
    auto broker = makeBroker();
    // Starts before the additions, because the line checked at the end is logged by the first of
    // them.
    LogCapture capture("trace");
    broker->addEmbeddedMedia("m1", media("m1", "url", "file://" + first));
    broker->addEmbeddedMedia("m1", media("m1", "url", "file://" + second));
    EXPECT_EQ(second, broker->getEmbeddedMediaPath("m1", "url"));
    EXPECT_TRUE(capture.contains("Adding embeddedmedia with id [m1]: " + media("m1", "url", "file://" + first)));
}

// The host looks media up on its own thread while the broker's thread adds them.
TEST(EmbeddedMediaTest, LookupsFromAnotherThreadWhileMediaAreAdded)
{
    TempDirectory dir;
    const std::string file = dir.write("m.mp4", "m");
    auto broker = makeBroker();
    constexpr int Count = 300;
    std::atomic<int> added{0};
    std::thread adder(
        [&]
        {
            for (int i = 0; i < Count; ++i)
            {
                const std::string id = "m" + std::to_string(i);
                broker->addEmbeddedMedia(id, media(id, "url", "file://" + file));
                // Raised only after the addition has returned, so a reader that sees n may count
                // on m0 to m(n-1).
                added = i + 1;
            }
        });
    // What was added is always found, also while the next one is being added.
    int misses = 0;
    while (added < Count)
    {
        const int known = added;
        if (known > 0)
            misses += broker->getEmbeddedMediaPath("m" + std::to_string(known - 1), "url") != file;
        // This one may be halfway through being added, so either result is fine and is dropped.
        // With known at 5, m4 must be found while m5 may not be.
        broker->getEmbeddedMediaPath("m" + std::to_string(known), "url");
    }
    adder.join();
    EXPECT_EQ(0, misses);
    // The loop above only samples the ids, and may not run at all if the adder is quick; here each
    // one is looked up.
    for (int i = 0; i < Count; ++i)
        EXPECT_EQ(file, broker->getEmbeddedMediaPath("m" + std::to_string(i), "url")) << i;
}
