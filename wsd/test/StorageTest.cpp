#include <gtest/gtest.h>

#include <cstdlib>

#include <Poco/URI.h>

#include "common/test/LogCapture.hpp"
#include "wsd/Storage.hpp"

using StorageType = StorageBase::StorageType;

TEST(StorageDeathTest, LocalStorageOffUntilInitialized)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: local storage has not been enabled there.
    EXPECT_EXIT(
        {
            LogCapture capture("debug");
            const bool refused = StorageBase::validate(Poco::URI("file:///x.odt"), false) == StorageType::Unsupported;
            const bool logged = capture.contains(" DBG  Local Storage is disabled by default. Enable in the config "
                                                 "file or on the command-line to enable.|") &&
                                capture.contains(" DBG  No Storage configured or invalid URI [file:///x.odt]|");
            std::_Exit(refused && logged ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Storage, Validate)
{
    StorageBase::initialize();
    struct Case
    {
        std::string uri;
        bool conversion;
        StorageType expected;
        std::string line;
    };
    const Case cases[] = {
        {"file:///D:/docs/a.odt", false, StorageType::FileSystem, "Validated URI [file:///D:/docs/a.odt] as FileSystem"},
        {"doc.odt", false, StorageType::FileSystem, "Validated URI [doc.odt] as FileSystem"},
        {"file:///D:/docs/a.odt", true, StorageType::Conversion, "Validated URI [file:///D:/docs/a.odt] as Conversion"},
        {"file://host", true, StorageType::Unsupported, "Invalid path to document to convert [file://host]"},
        {"https://host/a.odt", false, StorageType::Unsupported, "No Storage configured or invalid URI [https://host/a.odt]"},
        {"FILE:///a.odt", false, StorageType::FileSystem, "Validated URI [file:///a.odt] as FileSystem"},
        {"https://host/a.odt?access_token=secret", true, StorageType::Unsupported,
         "No Storage configured or invalid URI [https://host/a.odt?access_token=<hidden>]"},
    };
    for (const Case& c : cases)
    {
        LogCapture capture("debug");
        EXPECT_EQ(StorageBase::validate(Poco::URI(c.uri), c.conversion), c.expected) << c.uri;
        EXPECT_TRUE(capture.contains(c.line)) << c.uri;
        EXPECT_FALSE(capture.contains("secret")) << c.uri;
    }
}
