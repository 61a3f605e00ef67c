#pragma once
// Test fixture base: while a test runs, nothing is saved by a timer and saves
// and uploads are never held back by the time since the last one, so that
// only the steps the test takes decide when the broker saves. Owned by
// GoogleTest; set up and torn down on the test's thread.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

#include "common/ConfigUtil.hpp"

class UntimedSaveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("MIRL_NO_AUTOSAVE", "1", 1);
        _config->setString("per_document.min_time_between_saves_ms", "0");
        _config->setString("per_document.min_time_between_uploads_ms", "0");
        ConfigUtil::initialize(_config.get());
    }

    void TearDown() override
    {
        ConfigUtil::initialize(nullptr);
        ::unsetenv("MIRL_NO_AUTOSAVE");
    }

    /// Sets a configuration value for this test; what reads it afterwards sees it.
    void setting(const std::string& key, const std::string& value) { _config->setString(key, value); }

private:
    Poco::AutoPtr<Poco::Util::MapConfiguration> _config{new Poco::Util::MapConfiguration};
};
