#pragma once
// Test helper: a Document on a stand-in office of its own, with the state
// that loading would set (the office document, users, passwords) set
// directly through DocumentTestAccess, and the server's end of its
// connection to read what it sends.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/AppDocRegistry.hpp"
#include "net/test/SocketPair.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"
#include "kit/test/TestOffice.hpp"

/// What loading would otherwise set or read.
struct DocumentTestAccess
{
    static void setLoaded(Document& doc, TOKitDocument* loaded)
    {
        doc.qvKitDocument = std::shared_ptr<TOKitDocument>(loaded);
    }
    static void setJailedUrl(Document& doc, const std::string& url) { doc.jailedUrl = url; }
    static void givePassword(Document& doc, const std::string& password)
    {
        doc.docPassword = password;
        doc.haveDocPassword_ = true;
    }
    static std::string docPassword(const Document& doc) { return doc.docPassword; }
    static int docPasswordType(const Document& doc) { return doc.docPasswordType; }
    static std::map<int, UserInfo>& users(Document& doc) { return doc.sessionUserInfo; }
    static std::map<uint32_t, PendingFilePick>& filePicks(Document& doc) { return doc.pendingFilePicks; }
    static int& duringLoad(Document& doc) { return doc.duringLoad; }
    static int keptViewId(const Document& doc) { return doc.keptViewId; }
    static void setHasPasswordToModify(Document& doc, bool value) { doc.hasPasswordToModify_ = value; }
    static void setKeptViewId(Document& doc, int viewId) { doc.keptViewId = viewId; }

    /// The data of view viewId's callback, as loading registers it.
    static CallbackDescriptor* descriptor(Document& doc, int viewId)
    {
        auto& entry = doc.viewIdToCallbackDescr[viewId];
        if (!entry)
            entry = std::make_unique<CallbackDescriptor>(&doc, viewId);
        return entry.get();
    }
};

struct DocumentFixture
{
    static constexpr unsigned AppDocId = 91;

    explicit DocumentFixture(const std::string& content = "Hello")
        : path(folder.write("doc.odt", content))
        , url("file://" + path)
    {
        AppDocRegistry::allocate(AppDocId);
        document = std::make_shared<Document>(office.office, "jailid", "doc-key", "5", url, pair.kitEnd(), AppDocId);
        DocumentTestAccess::setJailedUrl(*document, url);
    }

    // The document releases the office-wide callback itself.
    ~DocumentFixture() { document.reset(); }

    /// Opens the file as a first load would; false when the office refused.
    bool load()
    {
        document->takeGlobalCallback();
        TOKitDocument* loaded = office.office->documentLoad(url.c_str(), "");
        if (!loaded)
            return false;
        DocumentTestAccess::setLoaded(*document, loaded);
        return true;
    }

    /// A session whose view exists: view viewId of the office document.
    std::shared_ptr<ChildSession> addSession(const std::string& id, int viewId)
    {
        document->createSession(id);
        std::shared_ptr<ChildSession> session = document->getSessions().at(id);
        session->viewId = viewId;
        return session;
    }

    TOKitDocument& core() { return *document->getQVKitDocument(); }

    TestOffice office;
    TempDirectory folder;
    const std::string path;
    const std::string url;
    SocketPair pair;
    std::shared_ptr<Document> document;
};
