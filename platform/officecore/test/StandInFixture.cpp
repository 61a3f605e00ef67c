/*
 * Gives each test a freshly hooked office, one recorder for global callbacks and one for view
 * callbacks, and a temporary directory for its files. The load helper writes a file there, opens
 * it by URL and attaches the view recorder once the document exists, so a password request raised
 * during the load reaches the global recorder. The recorder is found through the data pointer
 * handed back with each callback, and its mutex guards the list because callbacks can arrive on
 * other threads.
 */
#include "StandInFixture.hpp"

#include <sstream>

void CallbackRecorder::callback(TOKitCallbackType type, const char* payload, void* data)
{
    auto* recorder = static_cast<CallbackRecorder*>(data);
    const char* answer = nullptr;
    bool answers = false;
    {
        // The lock covers the lists only and is released before setDocumentPassword below, so a
        // callback raised from within that call can take this non-recursive mutex again.
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->raised.push_back(
            RaisedCallback{ type, payload ? payload : "", payload == nullptr, std::this_thread::get_id() });
        if ((type == KIT_CALLBACK_DOCUMENT_PASSWORD || type == KIT_CALLBACK_DOCUMENT_PASSWORD_TO_MODIFY) &&
            !recorder->passwords.empty())
        {
            answer = recorder->passwords.front();
            recorder->passwords.erase(recorder->passwords.begin());
            answers = true;
        }
    }
    // An empty queue and a queued null both send a null password; a queued null is used up by one
    // request.
    if (type == KIT_CALLBACK_DOCUMENT_PASSWORD || type == KIT_CALLBACK_DOCUMENT_PASSWORD_TO_MODIFY)
        recorder->office->setDocumentPassword(payload, answers ? answer : nullptr);
}

std::vector<std::string> CallbackRecorder::payloads(int type)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> result;
    for (const RaisedCallback& callback : raised)
        if (callback.type == type)
            result.push_back(callback.payload);
    return result;
}

void StandInTest::SetUp()
{
    _library = dlopen(OFFICECORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(_library, nullptr) << dlerror();
    auto hook = reinterpret_cast<TOKitHook2>(dlsym(_library, "tokit_hook_2"));
    auto testing = reinterpret_cast<OfficeCoreTestingHook>(dlsym(_library, "tokit_standin_testing"));
    ASSERT_NE(hook, nullptr);
    ASSERT_NE(testing, nullptr);
    _office = hook("/opt/tarnwick/", "file:///home/user/profile");
    _testing = testing(_office);
    ASSERT_NE(_testing, nullptr);
    _global.office = _office;
    _view.office = _office;
    _office->setGlobalCallback(&CallbackRecorder::callback, &_global);

    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and pattern
    // then holds the real directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "officecore-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    _dir = pattern;
}

void StandInTest::TearDown()
{
    // The office's code lives in the library, so it must be destroyed before dlclose can unmap it.
    delete _office;
    if (_library)
        dlclose(_library);
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
}

std::string StandInTest::writeFile(const std::string& name, const std::string& content)
{
    const std::string path = (_dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string StandInTest::readFile(const std::string& path) const
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

std::unique_ptr<TOKitDocument> StandInTest::load(const std::string& name, const std::string& content)
{
    const std::string path = writeFile(name, content);
    std::unique_ptr<TOKitDocument> document(_office->documentLoad(url(path).c_str(), ",Language=en-US"));
    if (document)
        document->setViewCallback(&CallbackRecorder::callback, &_view);
    return document;
}

void StandInTest::type(TOKitDocument& document, const std::string& ascii)
{
    for (char c : ascii)
        document.sendKeyInput(0, static_cast<unsigned char>(c), 0);
}
