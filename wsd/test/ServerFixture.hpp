#pragma once
// Test helper: a server application with an optional configuration layer in
// front of the built-in one, and a fixture that undoes what start-up leaves
// in the process (statics, environment, the registered configuration).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <map>
#include <string>

#include <Poco/Util/MapConfiguration.h>

#include "common/ConfigUtil.hpp"
#include "net/SocketPoll.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/MIRLWSDServer.hpp"
#include "wsd/PrisonPoll.hpp"
#include "wsd/TraceFile.hpp"

class TestServer : public MIRLWSD
{
public:
    /// The command line; its own type keeps a brace list of settings unambiguous.
    struct Args
    {
        std::vector<std::string> list;
    };

    explicit TestServer(const std::map<std::string, std::string>& settings = {}, const Args& args = {{"mobile"}})
    {
        init(args.list);
        if (settings.empty())
            return;
        Poco::AutoPtr<Poco::Util::MapConfiguration> layer(new Poco::Util::MapConfiguration);
        for (const auto& [key, value] : settings)
            layer->setString(key, value);
        config().add(layer, 50);
    }

    ~TestServer() override
    {
        if (_jailRoot.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(_jailRoot, ec);
        // Other test processes may share the folder of jail roots.
        std::filesystem::remove(std::filesystem::path(_jailRoot).parent_path().parent_path(), ec);
    }

    /// Start-up; the jail root that it makes goes with the server.
    void start()
    {
        initialize(*this);
        _jailRoot = MIRLWSD::ChildRoot;
    }

private:
    std::string _jailRoot;
};

class ServerStartTest : public ::testing::Test
{
protected:
    void SetUp() override { resetProcess(); }
    void TearDown() override { resetProcess(); }

private:
    static void resetProcess()
    {
        ConfigUtil::initialize(nullptr);
        MIRLWSD::TraceWriter.reset();
        MIRLWSD::WebServerPoll.reset();
        MIRLWSD::PrisonerPoll.reset();
        MIRLWSD::Server.reset();
        for (const char* name : {"DISABLE_REDLINE", "MIRL_CTL_NUMERALS", "SAL_DISABLE_OPENCL",
                                 "SAL_DISABLE_PRINTERLIST", "SAL_DISABLE_DEFAULTPRINTER", "SAL_DISABLE_FSYNC",
                                 "SAL_CONFIG_STATICIZE", "KIT_HELP_URL"})
            ::unsetenv(name);
    }
};
