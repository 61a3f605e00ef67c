// Threads the server does not own reach it at once while documents edit and
// save: the host stops brokers, looks up embedded media and uploads settings.
// Built for ThreadSanitizer runs (-DSANITIZE=thread), it passes in any build.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/JsonUtil.hpp"
#include "common/TempFolders.hpp"
#include "common/test/LogCapture.hpp"
#include "wsd/test/EndToEndFixture.hpp"

namespace
{
/// What the page sends after "UPLOADSETTINGS ": a configuration file, which every open document reloads.
std::string settingsUpload(int n)
{
    return "{\"fileName\":\"a" + std::to_string(n) + ".xcu\",\"filePath\":\"settings/userconfig/xcu\","
           "\"content\":\"<x/>\"}";
}

/// Types into the page and asks for saves until stopped or the server closes
/// it; counts in saves the ones that reached the file.
void editAndSave(Page& page, const std::atomic<bool>& stopped, std::atomic<int>& saves)
{
    for (int n = 0; !stopped && !page.ended(); ++n)
    {
        page.send("key type=input char=" + std::to_string('a' + n % 26) + " key=0");
        if (n % 4 != 3)
            continue;
        page.send("save dontTerminateEdit=1 dontSaveIfUnmodified=0");
        if (!page.await("lastmodtime: ", std::chrono::seconds(5)).empty())
            ++saves;
    }
}
} // namespace

TEST_F(EndToEndTest, StopMediaLookupsAndSettingsUploadsRaceEditsAndSaves)
{
    TempDirectory mediaFolder;
    const std::string mediaFile = mediaFolder.write("m1.mp4", "video");
    const std::string media = "{\"id\":\"m1\",\"url\":\"file://" + mediaFile + "\",\"mimeType\":\"video/mp4\"}";
    ASSERT_EQ(0u, mediaFile.rfind(FileUtil::getTempDirectory(), 0)) << "media must lie in the temporary folder";

    std::vector<std::string> urls;
    std::vector<std::unique_ptr<Page>> pages;
    std::vector<std::shared_ptr<DocumentBroker>> brokers;
    for (int n = 1; n <= 2; ++n)
    {
        urls.push_back(writeDocument(std::to_string(n) + ".odt", "Hello"));
        pages.push_back(openLoadedPage(urls.back(), n));
        brokers.push_back(registered(urls.back()));
        ASSERT_TRUE(brokers.back());
        onBroker(brokers.back(), [&] { brokers.back()->addEmbeddedMedia("m1", media); });
    }

    LogCapture capture("error");
    std::atomic<bool> stopped{false};
    std::atomic<int> saves{0};
    std::atomic<int> lookups{0};
    std::atomic<int> uploads{0};
    std::vector<std::thread> threads;
    for (const auto& page : pages)
        threads.emplace_back([&, raw = page.get()] { editAndSave(*raw, stopped, saves); });
    threads.emplace_back(
        [&]
        {
            for (; !stopped; std::this_thread::sleep_for(std::chrono::milliseconds(1)))
                for (const auto& broker : brokers)
                    lookups += broker->getEmbeddedMediaPath("m1", "url") == mediaFile;
        });
    threads.emplace_back(
        [&]
        {
            for (int n = 0; !stopped; ++n, ++uploads)
            {
                uploadAndApplySettings(settingsUpload(n % 4));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });

    // Once both documents have saved, the host stops them while everything else goes on.
    EXPECT_TRUE(waitFor([&] { return saves >= 2 && uploads > 0 && lookups > 0; }));
    std::thread stopper([&] { brokers[0]->stop("test"); });
    brokers[1]->stop("test");
    stopper.join();
    for (const auto& broker : brokers)
        EXPECT_TRUE(waitFor([&] { return !broker->isAlive(); }));
    stopped = true;
    for (std::thread& thread : threads)
        thread.join();

    for (std::size_t n = 0; n < brokers.size(); ++n)
    {
        EXPECT_TRUE(waitFor([&] { return !registered(urls[n]); })) << urls[n];
        // The broker is gone from the registry; a host still holding it looks up as before.
        EXPECT_EQ(mediaFile, brokers[n]->getEmbeddedMediaPath("m1", "url"));
        EXPECT_TRUE(pages[n]->await("close: ").size() > 0 || pages[n]->ended());
    }
    EXPECT_FALSE(capture.contains("Incorrect thread affinity"));
}
