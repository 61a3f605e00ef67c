#pragma once
// A broker on its own thread for a new one-file document, with a scripted kit
// whose side the test plays. Used from the test thread; work on the broker's
// state goes through onBroker.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/test/TempDirectory.hpp"
#include "net/test/PollTestUtil.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/Storage.hpp"
#include "wsd/test/KitFixture.hpp"
#include "wsd/test/ScriptedKit.hpp"

class ScriptedKitBrokerTest : public KitServerTest
{
protected:
    explicit ScriptedKitBrokerTest(std::string fileName = "a.odt", std::vector<ScriptedKit::Rule> rules = {})
        : _fileName(std::move(fileName))
        , _kits(std::move(rules))
    {
    }

    void SetUp() override
    {
        KitServerTest::SetUp();
        StorageBase::initialize();
        _path = _files.write(_fileName, "text");
        _uri = "file://" + _path;
        _broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, _uri, Poco::URI(_uri), "/doc", "", 1);
        _broker->getPoll().lock()->startThread();
        ASSERT_TRUE(waitFor([&] { return _broker->getPid() > 1; }));
        _kit = _kits.kit(0);
        ASSERT_TRUE(_kit);
    }

    void TearDown() override
    {
        _broker->stop("test");
        _broker->joinThread();
        KitServerTest::TearDown();
    }

    template <typename Fn> auto onBroker(Fn fn) { return runOn(*_broker->getPoll().lock(), fn); }

    std::string _fileName;
    TempDirectory _files;
    std::string _path;
    std::string _uri;
    ScriptedKits _kits;
    ScriptedKit* _kit = nullptr;
    std::shared_ptr<DocumentBroker> _broker;
};
