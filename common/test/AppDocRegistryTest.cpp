/*
 * Checks two process-wide holders: the registry that maps a numeric id to an entry pointing at a
 * document and a broker, and the slot that keeps one HTTP transport function. The registry tests
 * allocate, look up and deallocate ids, and one runs these calls from four threads at once. State
 * outlives a single test, so the tests use separate ids and the transport test empties the slot
 * when it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/AIHttpTransport.hpp"
#include "common/AppDocRegistry.hpp"

namespace
{
// The registry only points at documents and brokers; stand-ins share an int's lifetime.
template <typename T> std::shared_ptr<T> makeStandIn()
{
    // The aliasing constructor shares the int's reference count while the stored pointer has type
    // T*. No T exists behind it, so it may be compared and tested for null but must not be
    // dereferenced; the last release deletes the int.
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}
} // namespace

TEST(AppDocRegistry, GetOfUnknownIdIsEmpty)
{
    EXPECT_EQ(nullptr, AppDocRegistry::get(1001));
    EXPECT_EQ(nullptr, AppDocRegistry::get(1001));
    AppDocRegistry::deallocate(1001);
    EXPECT_EQ(nullptr, AppDocRegistry::get(1001));
    AppDocRegistry::deallocate(1001);
}

TEST(AppDocRegistry, AllocateGetDeallocate)
{
    const auto entry = AppDocRegistry::allocate(1002);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(nullptr, entry->getDocument());
    EXPECT_EQ(nullptr, entry->getBroker());
    EXPECT_EQ(entry, AppDocRegistry::get(1002));

    AppDocRegistry::deallocate(1002);
    EXPECT_EQ(nullptr, AppDocRegistry::get(1002));
    AppDocRegistry::deallocate(1002);
}

TEST(AppDocRegistry, DeallocateOfUnknownIdChangesNothing)
{
    const auto entry = AppDocRegistry::allocate(1003);
    AppDocRegistry::deallocate(99999);
    EXPECT_EQ(entry, AppDocRegistry::get(1003));
    AppDocRegistry::deallocate(1003);
}

TEST(AppDocRegistry, SecondAllocateReplacesEntry)
{
    auto document = makeStandIn<TOKitDocument>();
    const auto first = AppDocRegistry::allocate(1004);
    // Only the first entry gets a document, so the null check on the second one proves that
    // allocate() makes a fresh entry instead of reusing the old.
    first->setDocument(document);
    const auto second = AppDocRegistry::allocate(1004);
    EXPECT_NE(first, second);
    EXPECT_EQ(second, AppDocRegistry::get(1004));
    EXPECT_EQ(nullptr, second->getDocument());
    // A holder of the replaced entry can still use it.
    EXPECT_EQ(document, first->getDocument());
    AppDocRegistry::deallocate(1004);
}

TEST(AppDocRegistry, EntryOutlivesDeallocate)
{
    auto document = makeStandIn<TOKitDocument>();
    auto broker = makeStandIn<DocumentBroker>();
    const auto entry = AppDocRegistry::allocate(1005);
    entry->setDocument(document);
    entry->setBroker(broker);

    const auto held = AppDocRegistry::get(1005);
    AppDocRegistry::deallocate(1005);
    EXPECT_EQ(document, held->getDocument());
    EXPECT_EQ(broker, held->getBroker());

    // The entry owns neither the document nor the broker.
    document.reset();
    // These locals are the last strong owners, so a null result shows that the held entry keeps
    // only weak references.
    broker.reset();
    EXPECT_EQ(nullptr, held->getDocument());
    EXPECT_EQ(nullptr, held->getBroker());
}

TEST(AppDocRegistry, ConcurrentAllocateGetDeallocate)
{
    constexpr uint32_t FirstId = 2000;
    constexpr uint32_t Ids = 4;
    constexpr int Rounds = 2000;
    auto document = makeStandIn<TOKitDocument>();
    std::atomic<int> seen{ 0 };

    // Host: allocates and removes windows' entries.
    std::thread host([&] {
        for (int i = 0; i < Rounds; ++i)
        {
            // Ids cycle from 2000 to 2003, so i = 5 gives 2001. Every third round removes its
            // entry again; as 3 and 4 share no factor, each id is removed at some point (i = 0, 3,
            // 6, 9 hit 2000, 2003, 2002, 2001).
            const uint32_t id = FirstId + i % Ids;
            AppDocRegistry::allocate(id);
            if (i % 3 == 0)
                AppDocRegistry::deallocate(id);
        }
    });
    // Kits: fill in documents of whatever entries exist.
    std::vector<std::thread> kits;
    for (int k = 0; k < 2; ++k)
    {
        kits.emplace_back([&] {
            for (int i = 0; i < Rounds; ++i)
            {
                if (const auto entry = AppDocRegistry::get(FirstId + i % Ids))
                {
                    entry->setDocument(document);
                    entry->setBroker(std::weak_ptr<DocumentBroker>());
                }
            }
        });
    }
    // Reader: uses entries like the host saving a document.
    std::thread reader([&] {
        for (int i = 0; i < Rounds; ++i)
        {
            if (const auto entry = AppDocRegistry::get(FirstId + i % Ids))
                if (entry->getDocument())
                    ++seen;
        }
    });

    // The threads capture locals by reference, so they must be joined before those locals go away.
    host.join();
    for (auto& kit : kits)
        kit.join();
    reader.join();

    for (uint32_t id = FirstId; id < FirstId + Ids; ++id)
        AppDocRegistry::deallocate(id);
    for (uint32_t id = FirstId; id < FirstId + Ids; ++id)
        EXPECT_EQ(nullptr, AppDocRegistry::get(id));
    EXPECT_LE(seen.load(), Rounds);
}

TEST(AIHttpTransport, SlotHoldsLastTransport)
{
    EXPECT_FALSE(getAIHttpTransport());

    std::vector<std::string> calls;
    auto destroyed = std::make_shared<int>(0);
    setAIHttpTransport([&calls, destroyed](AIHttpRequest request, AIHttpCompletion done) {
        calls.push_back("first " + request.url);
        done(200, "ok");
    });
    // The weak pointer observes the lambda's captured copy: once the local owner is reset, it
    // expires only when the slot drops the stored function.
    std::weak_ptr<int> firstState = destroyed;
    destroyed.reset();
    EXPECT_FALSE(firstState.expired());

    setAIHttpTransport([&calls](AIHttpRequest request, AIHttpCompletion done) {
        calls.push_back(request.url + "|" + request.body + "|" + request.authorization + "|"
                        + std::to_string(request.timeoutSecs));
        done(0, std::string());
    });
    EXPECT_TRUE(firstState.expired()) << "the earlier transport is destroyed";

    const AIHttpTransport& transport = getAIHttpTransport();
    ASSERT_TRUE(transport);
    // The start value differs from the 0 that the transport reports, so the later check shows that
    // the completion ran.
    int status = -2;
    transport({ .url = "https://ai/v1/chat", .body = "{}", .authorization = "Bearer k", .timeoutSecs = 300 },
              [&status](int s, std::string) { status = s; });
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("https://ai/v1/chat|{}|Bearer k|300", calls[0]);
    EXPECT_EQ(0, status);

    // The stored lambda refers to the local calls vector, so it must not stay in the slot after
    // this test.
    setAIHttpTransport(nullptr);
    EXPECT_FALSE(getAIHttpTransport());
}
