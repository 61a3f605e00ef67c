// ChildSession's "saveas" and "exportas": the whole document written to a new
// place through the core's save-as (answered at once), or exported to a
// "wopi:" target as PDF, EPUB or a graphic by a posted command (answered by
// the callback relay). Run on "qvkit_runloop".

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Path.h>
#include <Poco/URI.h>

#include "common/Anonymizer.hpp"
#include "common/FileNames.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/Rng.hpp"
#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/TOKit.hpp"
#include "platform/files/SameFile.hpp"
#include "platform/fileurl/FileUrl.hpp"

namespace
{
bool syntaxError(ChildSession& session, const std::string& command)
{
    session.sendTextFrameAndLogError("error: cmd=" + command + " kind=syntax");
    return false;
}

/// The name after the last '/' of a URI's path.
std::string fileNameOf(const Poco::URI& uri) { return Poco::Path(uri.getPath(), Poco::Path::PATH_UNIX).getFileName(); }

/// The URI of text; false when text is no URI at all.
bool parseUri(const std::string& text, Poco::URI& uri)
{
    try
    {
        uri = Poco::URI(text);
        return true;
    }
    catch (const Poco::SyntaxException&)
    {
        return false;
    }
}

/// Whether url names the file the session's document was opened from, by any name or link.
bool isDocumentFile(const ChildSession& session, const std::string& url)
{
    const std::string path = Poco::URI(url).getPath();
    for (const std::string& own : { session.jailedFilePath(), session.docURL() })
        if (!own.empty() && Platform::isSameFile(path, Poco::URI(own).getPath()))
            return true;
    return false;
}

std::string orNull(const std::string& text) { return text.empty() ? "(nullptr)" : text; }
const char* orNullptr(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

/// The save options of a password-protected document: for the core, and for the log.
struct PasswordOption
{
    std::string real;
    std::string logged;
};

PasswordOption passwordOption(const std::string& password, bool toModify)
{
    const auto make = [toModify](const std::string& text)
    {
        return toModify ? ",PasswordToModify=" + text + "PASSWORDTOMODIFYEND" : ",Password=" + text + "PASSWORDEND";
    };
    return { make(password), make("***") };
}
} // namespace

bool ChildSession::saveAs(const StringVector& tokens)
{
    std::string url;
    Poco::URI requested;
    if (tokens.size() < 2 || !Protocol::getTokenString(tokens.view(1), "url", url) || !parseUri(url, requested))
        return syntaxError(*this, "saveas");

    std::string targetName;
    if (requested.getScheme() == "wopi")
    {
        std::vector<std::string> segments;
        requested.getPathSegments(segments);
        // The last segment becomes a file name below the document root: nothing that climbs.
        if (segments.empty() || !isPlainFileName(segments.back()))
            return syntaxError(*this, "saveas");

        // A fresh directory: the saved file never meets another one.
        const std::string name = Util::rng::getFilename(64);
        std::filesystem::create_directories(getJailDocRoot() + '/' + name);
        url = Platform::fileUrlOfPath(getJailDocRoot() + name + '/' + Poco::Path(segments.back()).getFileName());
        targetName = requested.getPath();
    }

    std::string format;
    if (tokens.size() > 2)
        Protocol::getTokenString(tokens.view(2), "format", format);
    std::string options;
    if (tokens.size() > 3 && Protocol::getTokenString(tokens.view(3), "options", options))
        for (std::size_t i = 4; i < tokens.size(); ++i)
            options += ' ' + tokens[i];

    if (options.empty() && format == "html")
        options = "EmbedImages";

    // A view that may not edit saves copies only: never over the document's own file, in any format,
    // nor a copy the document then becomes.
    if (!mayEdit() && (options.find("TakeOwnership") != std::string::npos || isDocumentFile(*this, url)))
        return refuseReadOnly("saveas");

    // The password reaches the core, never the log.
    std::string loggedOptions = options;
    if (docManager && docManager->isDocPasswordProtected() && docManager->haveDocPassword())
    {
        const std::string& password = docManager->getDocPassword();
        const PasswordOption option = passwordOption(password, docManager->getDocPasswordType() == 1);
        options += option.real;
        loggedOptions += option.logged;
        setDocPwd(password);
        setHaveDocPwd(true);
    }

    Log::debug(getLogPrefix(), "Calling TOKit's saveAs with URL: [", Util::anonymizeUrl(targetName), "], Format: [",
               orNull(format), "], Filter Options: [", orNull(loggedOptions), "]");

    const std::shared_ptr<TOKitDocument> document = documentInView();
    const std::string errorName = maybeEncodeUrl(true, fileNameOf(requested));
    bool saved = document->saveAs(url.c_str(), orNullptr(format), orNullptr(options));

    if (!saved && FileUtil::extractFileExtension(fileNameOf(Poco::URI(url))).empty())
    {
        const std::string extension = FileUtil::defaultSaveAsExtension(document->documentType());
        if (!extension.empty())
        {
            url += extension;
            // A target name exists only for "wopi:" targets.
            if (!targetName.empty())
                targetName += extension;
            Log::debug(getLogPrefix(), "Retry: calling TOKit's saveAs with URL: [", url, "], Format: [",
                       orNull(format), "], Filter Options: [", orNull(loggedOptions), "]");
            saved = document->saveAs(url.c_str(), orNullptr(format), orNullptr(options));
        }
    }

    if (!saved)
    {
        sendTextFrame("error: cmd=saveas kind=savefailed filename=" + errorName);
        return true;
    }

    renderThumbnails(Poco::URI(url).getPath());
    sendTextFrame("saveas: url=" + url + " filename=" + maybeEncodeUrl(true, targetName));
    return true;
}

bool ChildSession::exportAs(const StringVector& tokens)
{
    std::string url;
    Poco::URI requested;
    if (tokens.size() < 2 || !Protocol::getTokenString(tokens.view(1), "url", url) || !parseUri(url, requested))
        return syntaxError(*this, "exportas");

    std::vector<std::string> segments;
    requested.getPathSegments(segments);
    if (requested.getScheme() != "wopi" || segments.empty())
        return syntaxError(*this, "exportas");

    const std::string target = requested.getPath();
    const std::string extension = FileUtil::extractFileExtension(target);
    Log::debug(getLogPrefix(), "Calling TOKit's exportAs with: [", Util::anonymizeUrl(target), "]");

    const std::shared_ptr<TOKitDocument> document = documentInView();
    pendingExports.push_back(maybeEncodeUrl(true, target));

    if (extension != "pdf" && extension != "epub")
    {
        document->postUnoCommand(".uno:SaveGraphic", nullptr, false);
        return true;
    }

    Poco::JSON::Object::Ptr arguments = new Poco::JSON::Object();
    arguments->set("SynchronMode", JsonUtil::makeTypedValue("boolean", false));
    if (extension == "pdf")
        addSignatureArguments(arguments);
    const char* command = extension == "pdf" ? ".uno:ExportToPDF" : ".uno:ExportToEPUB";
    document->postUnoCommand(command, JsonUtil::objectToString(arguments).c_str(), false);
    return true;
}
