// Document loading driven directly on a Document, without a kit connection.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/AppDocRegistry.hpp"
#include "common/StringVector.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/test/DocumentFixture.hpp"

namespace
{
/// Creates session sid and parses its load line for the fixture's file.
std::shared_ptr<ChildSession> loadingSession(DocumentFixture& f, const std::string& sid,
                                             const std::string& options = std::string())
{
    f.document->createSession(sid);
    std::shared_ptr<ChildSession> session = f.document->getSessions().at(sid);
    std::string part;
    session->parseLoadCommand(StringVector::tokenize("load url=" + f.url + " jail=" + f.url + " xjail=anon-doc "
                                                     + options),
                              part);
    return session;
}
} // namespace

TEST(DocumentLoadTest, LoadsWhenTheTabsRegistryEntryIsGone)
{
    DocumentFixture f;
    AppDocRegistry::deallocate(DocumentFixture::AppDocId);
    const auto session = loadingSession(f, "s1");

    EXPECT_TRUE(f.document->onLoad("s1", "anon-doc"));
    EXPECT_EQ(0, session->viewId);
    EXPECT_EQ(1, f.document->countViews());
}
