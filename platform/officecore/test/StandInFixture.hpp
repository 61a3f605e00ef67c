#pragma once
// Loads the stand-in office core as the kit does (dlopen + tokit_hook_2) and
// records the callbacks it raises.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/TOKit.hpp"
#include "platform/officecore/OfficeCoreTesting.hpp"

struct RaisedCallback
{
    int type;
    std::string payload;
    bool nullPayload;
    std::thread::id thread;
};

/// Callback data: what arrived, and an optional password to answer with.
struct CallbackRecorder
{
    std::mutex mutex;
    std::vector<RaisedCallback> raised;
    TOKit* office = nullptr;
    std::vector<const char*> passwords; // answers to password requests, in order; null refuses

    static void callback(TOKitCallbackType type, const char* payload, void* data);

    std::vector<std::string> payloads(int type);
    int count(int type) { return static_cast<int>(payloads(type).size()); }
};

class StandInTest : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    std::string writeFile(const std::string& name, const std::string& content);
    std::string url(const std::string& path) const { return "file://" + path; }
    std::string readFile(const std::string& path) const;
    /// Loads a document and registers the recorder for its first view.
    std::unique_ptr<TOKitDocument> load(const std::string& name, const std::string& content);
    void type(TOKitDocument& document, const std::string& ascii);

    void* _library = nullptr;
    TOKit* _office = nullptr;
    OfficeCoreTesting* _testing = nullptr;
    CallbackRecorder _global;
    CallbackRecorder _view;
    std::filesystem::path _dir;
};
