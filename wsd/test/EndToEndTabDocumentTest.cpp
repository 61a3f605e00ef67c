// Each tab reaches its own document and nothing else, through the whole
// server with real kits: the kit started for a tab serves that tab, a kit that
// comes after its tab gave up serves nobody, the registry entry of a tab holds
// that tab's document until that document ends, and one file is one document
// whatever name a tab opens it by.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/AppDocRegistry.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/Process.hpp"
#include "wsd/test/EndToEndFixture.hpp"

namespace fs = std::filesystem;

namespace
{
/// The registry entry of a tab, as the host makes it when it opens the tab.
std::shared_ptr<AppDocEntry> allocateTab(uint32_t appDocId) { return AppDocRegistry::allocate(appDocId); }

/// The core document in the tab's registry entry; null when there is none.
std::shared_ptr<TOKitDocument> documentOfTab(uint32_t appDocId)
{
    const std::shared_ptr<AppDocEntry> entry = AppDocRegistry::get(appDocId);
    return entry ? entry->getDocument() : nullptr;
}

/// What the host's Save As, export and print do with a tab: the tab's registry entry's
/// document saved to path in format, on the core's thread. False when nothing was written.
bool saveTabAs(uint32_t appDocId, const std::string& path, const std::string& format)
{
    const std::shared_ptr<TOKitDocument> document = documentOfTab(appDocId);
    if (!document)
        return false;
    auto saved = std::make_shared<std::promise<bool>>();
    std::future<bool> result = saved->get_future();
    const std::string url = Platform::fileUrlOfPath(path);
    if (!postToRunLoop([document, url, format, saved] { saved->set_value(document->saveAs(url.c_str(), format.c_str(), nullptr)); }))
        return false;
    return result.wait_for(std::chrono::seconds(20)) == std::future_status::ready && result.get();
}

/// The tab's document as its Save As (odt) and its export (pdf) write it.
struct Written
{
    std::string saved;
    std::string exported;
};

Written writtenByTab(uint32_t appDocId, const TempDirectory& folder, const std::string& name)
{
    Written written;
    if (saveTabAs(appDocId, folder.path() + '/' + name + ".odt", "odt"))
        written.saved = readAll(folder.path() + '/' + name + ".odt");
    if (saveTabAs(appDocId, folder.path() + '/' + name + ".pdf", "pdf"))
        written.exported = readAll(folder.path() + '/' + name + ".pdf");
    return written;
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// Starts each kit at once, except the first one launched, which waits until released; its end is told.
class FirstKitHeld
{
public:
    FirstKitHeld()
    {
        setKitLauncher(
            [this](uint32_t appDocId)
            {
                if (_first.exchange(false))
                {
                    _heldId = appDocId;
                    std::thread(
                        [appDocId, go = _go.get_future().share(), ended = _ended]
                        {
                            go.wait();
                            runKitThread(appDocId);
                            ended->set_value();
                        })
                        .detach();
                    // The broker's clock runs past its wait for a kit: it gives up.
                    DocumentBroker::Clock::standStill(true);
                    DocumentBroker::Clock::setAhead(NewChildWaitLimit + std::chrono::milliseconds(1));
                    _launched.set_value();
                    return;
                }
                std::thread(runKitThread, appDocId).detach();
            });
    }
    ~FirstKitHeld()
    {
        setKitLauncher({});
        release();
    }

    bool launched() { return _launched.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
    void release()
    {
        if (!std::exchange(_released, true))
            _go.set_value();
    }
    /// Waits until the held kit has ended; false after 20 s.
    bool ended() { return _endedSignal.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
    uint32_t heldId() const { return _heldId; }

private:
    std::atomic<bool> _first{true}; // each broker reads it on its own thread
    uint32_t _heldId = 0;
    bool _released = false;
    std::promise<void> _launched;
    std::promise<void> _go;
    std::shared_ptr<std::promise<void>> _ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> _endedSignal = _ended->get_future().share();
};
} // namespace

// A first tab whose kit comes after its broker gave up; then tabs B and C, and C closes.
// The late kit served B before, and each tab's entry held the document of the tab before.
TEST_F(EndToEndTest, ALateKitServesNobodyAndEachTabKeepsItsOwnDocument)
{
    constexpr uint32_t A = 201, B = 202, C = 203;
    const std::string urlA = writeDocument("late/a.odt", "Alpha text");
    const std::string urlB = writeDocument("late/b.odt", "Bravo text");
    const std::string urlC = writeDocument("late/c.odt", "Charlie text");
    TempDirectory chosen;

    {
        FirstKitHeld held;
        allocateTab(A);
        Page pageA(urlA, A);
        ASSERT_TRUE(held.launched());
        EXPECT_EQ(A, held.heldId());
        ASSERT_TRUE(waitFor([&] { return !registered(urlA); }, MIRLWSD::PrisonerPoll.get()))
            << "the broker of A did not give up";
        held.release();
        ASSERT_TRUE(held.ended()) << "the late kit of A is still there for another tab";
        EXPECT_TRUE(spareKits().empty());
        AppDocRegistry::deallocate(A);
    }

    const std::shared_ptr<AppDocEntry> entryB = allocateTab(B);
    allocateTab(C);
    auto pageB = openLoadedPage(urlB, B);
    auto pageC = openLoadedPage(urlC, C);
    EXPECT_EQ("Bravo text", documentText(*pageB));
    EXPECT_EQ("Charlie text", documentText(*pageC));
    ASSERT_TRUE(documentOfTab(B)) << "B's Save As finds nothing";

    const Written before = writtenByTab(B, chosen, "b-before");
    EXPECT_TRUE(holds(before.saved, "Bravo text")) << before.saved;
    EXPECT_TRUE(holds(before.exported, "Bravo text"));

    // Closing C ends C's document, which removes C's entry and nobody else's.
    const std::shared_ptr<AppDocEntry> entryC = AppDocRegistry::get(C);
    pageC->close();
    ASSERT_TRUE(waitFor([&] { return AppDocRegistry::get(C) != entryC; }, MIRLWSD::PrisonerPoll.get()));
    EXPECT_EQ(entryB, AppDocRegistry::get(B)) << "closing C removed B's entry";
    const Written after = writtenByTab(B, chosen, "b-after");
    EXPECT_TRUE(holds(after.saved, "Bravo text")) << after.saved;
    EXPECT_FALSE(holds(after.saved, "Charlie")) << after.saved;
    EXPECT_TRUE(holds(after.exported, "Bravo text"));
    EXPECT_EQ("Bravo text", documentText(*pageB));

    pageB->close();
    AppDocRegistry::deallocate(B);
}

// Two tabs opened at once (a queued file and a new document) race for their kits.
TEST_F(EndToEndTest, TwoTabsOpenedAtOnceEachGetTheirOwnDocument)
{
    TempDirectory chosen;
    for (uint32_t pair = 0; pair < 16; ++pair)
    {
        const uint32_t idA = 300 + 2 * pair, idB = idA + 1;
        const std::string textA = "Alpha " + std::to_string(pair), textB = "Bravo " + std::to_string(pair);
        const std::string urlA = writeDocument("pairs/a" + std::to_string(pair) + ".odt", textA);
        const std::string urlB = writeDocument("pairs/b" + std::to_string(pair) + ".odt", textB);
        allocateTab(idA);
        const std::shared_ptr<AppDocEntry> entryB = allocateTab(idB);

        // Both handshakes go before either load is asked for.
        auto pageA = std::make_unique<Page>(urlA, idA);
        auto pageB = std::make_unique<Page>(urlB, idB);
        for (const auto& [page, url] : {std::pair{pageA.get(), urlA}, std::pair{pageB.get(), urlB}})
        {
            ASSERT_FALSE(page->await("commandresult: { \"command\": \"load\"").empty()) << page->describe();
            page->send("load url=" + url);
        }
        ASSERT_FALSE(pageA->await("loaded: ").empty()) << pair << '\n' << pageA->describe();
        ASSERT_FALSE(pageB->await("loaded: ").empty()) << pair << '\n' << pageB->describe();

        const std::string name = std::to_string(pair);
        EXPECT_TRUE(holds(writtenByTab(idA, chosen, "a" + name).saved, textA)) << "pair " << pair;
        EXPECT_TRUE(holds(writtenByTab(idB, chosen, "b" + name).saved, textB)) << "pair " << pair;

        const std::shared_ptr<AppDocEntry> entryA = AppDocRegistry::get(idA);
        pageA->close();
        ASSERT_TRUE(waitFor([&] { return AppDocRegistry::get(idA) != entryA; }, MIRLWSD::PrisonerPoll.get()))
            << "pair " << pair;
        EXPECT_EQ(entryB, AppDocRegistry::get(idB)) << "closing A removed B's entry, pair " << pair;
        EXPECT_TRUE(holds(writtenByTab(idB, chosen, "b" + name + "-after").saved, textB)) << "pair " << pair;
        pageB->close();
        ASSERT_TRUE(waitFor([&] { return !registered(urlA) && !registered(urlB); }, MIRLWSD::PrisonerPoll.get()));
        AppDocRegistry::deallocate(idB);
    }
}

namespace
{
/// Another name of a document file, made beside its folder; the link that must stay a link.
struct OtherName
{
    std::string path;
    fs::path link; // empty for a hard link
};

struct SecondName
{
    const char* what;
    std::function<OtherName(const fs::path& file)> make;
};
} // namespace

// A file opened by its path and by another name of it: one broker, one document with both
// tabs' edits, saved into the file, and a link is left a link.
TEST_F(EndToEndTest, OneFileUnderTwoNamesIsOneDocument)
{
    const SecondName cases[] = {
        {"a link to the file",
         [](const fs::path& file)
         {
             const fs::path link = file.parent_path().parent_path() / ("link to " + file.filename().string());
             fs::create_symlink(file, link);
             return OtherName{link.string(), link};
         }},
        {"a link to its folder",
         [](const fs::path& file)
         {
             const fs::path folder = file.parent_path();
             const fs::path link = folder.parent_path() / (folder.filename().string() + " linked");
             fs::create_directory_symlink(folder, link);
             return OtherName{(link / file.filename()).string(), link};
         }},
        {"a hard link",
         [](const fs::path& file)
         {
             const fs::path link = file.parent_path().parent_path() / ("hard " + file.filename().string());
             fs::create_hard_link(file, link);
             return OtherName{link.string(), fs::path()};
         }},
    };
    uint32_t number = 0;
    for (const SecondName& second : cases)
    {
        const std::string n = std::to_string(++number);
        const std::string url = writeDocument("names" + n + "/doc 100% é #" + n + ".odt", "Hello");
        const fs::path file = Poco::URI(url).getPath();
        const OtherName other = second.make(file);
        const std::string otherUrl = Platform::fileUrlOfPath(other.path);

        const uint32_t idFirst = 400 + 2 * number, idSecond = idFirst + 1;
        allocateTab(idFirst);
        allocateTab(idSecond);
        auto firstPage = openLoadedPage(url, idFirst);
        auto otherPage = openLoadedPage(otherUrl, idSecond);
        const std::shared_ptr<DocumentBroker> broker = registered(url);
        ASSERT_TRUE(broker) << second.what;
        EXPECT_EQ(broker, findDocumentBroker(docKey(otherUrl))) << second.what << ": two documents";
        EXPECT_EQ(1u, brokersRegistered()) << second.what;

        // Each round trip through the kit has its view's typing done before it.
        firstPage->send("key type=input char=" + std::to_string(int('x')) + " key=0");
        documentText(*firstPage);
        otherPage->send("key type=input char=" + std::to_string(int('y')) + " key=0");
        documentText(*otherPage);
        const std::string text = documentText(*firstPage);
        EXPECT_TRUE(holds(text, "x") && holds(text, "y") && holds(text, "Hello")) << second.what << ": " << text;

        firstPage->send("save dontTerminateEdit=1 dontSaveIfUnmodified=0");
        EXPECT_TRUE(waitFor([&] { return readAll(file) == text; })) << second.what << ": " << readAll(file);
        // The core saves by replacing the file, so a hard link keeps the version it shared;
        // a symbolic link stays a link to the saved file.
        if (!other.link.empty())
        {
            EXPECT_EQ(text, readAll(other.path)) << second.what;
            EXPECT_TRUE(fs::is_symlink(other.link)) << second.what << ": the link was replaced";
        }

        firstPage->close();
        otherPage->close();
        ASSERT_TRUE(waitFor([&] { return brokersRegistered() == 0; }, MIRLWSD::PrisonerPoll.get())) << second.what;
        EXPECT_EQ(text, readAll(file)) << second.what;
        // Nothing was kept beside the file: there was no other version of it.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path()))
            ++entries;
        EXPECT_EQ(1u, entries) << second.what;
        AppDocRegistry::deallocate(idFirst);
        AppDocRegistry::deallocate(idSecond);
    }
}
