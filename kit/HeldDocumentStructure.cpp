// A structure read of the document as the core holds it: the saved file may
// be older than what the views typed, so a copy of the held document is written
// into a folder of its own below the jail, read and removed. Runs on
// "qvkit_runloop".

#include "kit/HeldDocumentStructure.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "common/FileNames.hpp"
#include "common/Log.hpp"
#include "common/Rng.hpp"
#include "kit/ChildSession.hpp"
#include "kit/DocumentManagerInterface.hpp"
#include "kit/TOKit.hpp"
#include "platform/fileurl/FileUrl.hpp"

std::string heldDocumentStructure(ChildSession& session, TOKit& office, const std::string& filter)
{
    // A copy is written in the clear: a document protected by a password is not copied.
    if (session.getDocManager() && session.getDocManager()->isDocPasswordProtected())
    {
        Log::debug(session.getLogPrefix(), "A protected document is not copied to read its structure");
        return std::string();
    }
    const std::shared_ptr<TOKitDocument> document = session.documentInView();

    // A fresh folder of its own: the copy never meets another file, whatever the document's name.
    const std::string folder = ChildSession::getJailDocRoot() + "structure-" + Util::rng::getFilename(32);
    std::error_code error;
    if (!std::filesystem::create_directory(folder, error))
    {
        Log::warn(session.getLogPrefix(), "No folder for a copy of the document to read its structure: ",
                  error.message());
        return std::string();
    }
    const std::string url =
        Platform::fileUrlOfPath(folder + "/held" + FileUtil::defaultSaveAsExtension(document->documentType()));
    std::string answer;
    // A copy: the document keeps its place and its modified state.
    if (document->saveAs(url.c_str(), nullptr, nullptr))
        answer = office.extractDocumentStructureRequest(url.c_str(), filter.c_str());
    else
        Log::warn(session.getLogPrefix(), "The document could not be copied to read its structure: ",
                  session.getQVKitLastError());
    std::filesystem::remove_all(folder, error);
    if (error)
        Log::warn(session.getLogPrefix(), "The copy of the document read for its structure stays: ", error.message());
    return answer;
}
