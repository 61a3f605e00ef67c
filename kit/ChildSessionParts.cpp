// Parts, pages and status: moving the session's view to another part,
// selecting and moving parts, jumping to a page, and the status answers.

#include <string>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "common/Util.hpp"
#include "kit/ChildSession.hpp"
#include "kit/DocumentStatus.hpp"

// Moves the session's view between parts, selects and reorders parts, and answers status requests.
// Handlers that need the document check their tokens first and then get it through
// documentInView(), which makes this session's view the current one; calls that depend on the view
// must come after that switch. Setting, selecting and moving parts do nothing in text documents,
// yet still count as handled. The part last shown is kept in partId.
std::shared_ptr<TOKitDocument> ChildSession::documentInView() const
{
    std::shared_ptr<TOKitDocument> document = relayDocument();
    // The core has one current view per document, shared by all sessions.
    document->switchToView(viewId);
    return document;
}

namespace
{
// A part is identified by text, either a number or a GUID, so callers compare and forward it as a
// string. The index is tested before the token is read, so a short message simply yields false.
bool getPartToken(const StringVector& tokens, std::size_t index, std::string& part)
{
    return index < tokens.size() && Protocol::getTokenString(tokens.view(index), "part", part)
           && Util::isNumericOrGuid(part);
}

bool isTextDocument(TOKitDocument& document) { return document.documentType() == TOKIT_DOCTYPE_TEXT; }
} // namespace

bool ChildSession::setClientPart(const StringVector& tokens)
{
    std::string part;
    if (!getPartToken(tokens, 1, part))
    {
        sendTextFrameAndLogError("error: cmd=setclientpart kind=invalid");
        return false;
    }

    const std::shared_ptr<TOKitDocument> document = documentInView();
    // Leaves before partId is touched, so the stored part stays as it was.
    if (isTextDocument(*document))
        return true;

    // Both sides are compared as text, and an equal part causes no change in the core. The part is
    // read back afterwards in either case.
    if (document->currentPart() != part)
        document->changePart(part.c_str());

    // Keep the core's own text for the part now shown.
    partId = document->currentPart();
    return true;
}

bool ChildSession::selectClientPart(const StringVector& tokens)
{
    std::string part;
    int how = 0;
    if (tokens.size() < 3 || !getPartToken(tokens, 1, part) || !Protocol::getTokenInteger(tokens.view(2), "how", how))
    {
        sendTextFrameAndLogError("error: cmd=selectclientpart kind=invalid");
        return false;
    }

    const std::shared_ptr<TOKitDocument> document = documentInView();
    if (isTextDocument(*document))
    {
        Log::warn("ChildSession::selectClientPart[", getName(), "]: error selecting part on text documents.");
        return true;
    }

    // A request for the part already shown is skipped whatever the value of how, and still returns
    // true.
    if (part != document->currentPart())
        document->markPartSelected(part.c_str(), how);
    return true;
}

bool ChildSession::moveSelectedClientParts(const StringVector& tokens)
{
    int position = 0;
    if (tokens.size() < 2 || !Protocol::getTokenInteger(tokens.view(1), "position", position))
    {
        sendTextFrameAndLogError("error: cmd=moveselectedclientparts kind=invalid");
        return false;
    }

    int section = -1;
    // The section is optional and may stand at any position; the first token that parses wins, and
    // a missing one is no error.
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (Protocol::getTokenInteger(tokens.view(i), "intoSection", section))
            break;

    // Checked after parsing but before documentInView(), so a refused session does not switch the
    // shared view.
    if (!mayEdit())
        return refuseReadOnly("moveselectedclientparts");

    const std::shared_ptr<TOKitDocument> document = documentInView();
    if (isTextDocument(*document))
    {
        Log::warn("ChildSession::moveSelectedClientParts[", getName(), "]: error moving parts on text documents.");
        return true;
    }

    document->moveSelectedPartsTo(position, false, section);

    // Must be built after the move to describe the new order, and it goes to all clients because
    // the order belongs to the document, not to one view. An empty status only skips the
    // broadcast: the move is already done, so the command still succeeds.
    const std::string status = getDocumentStatus(*document, false);
    if (status.empty())
        return true;
    return docManager->sendToAllClients("statusupdate: " + status);
}

bool ChildSession::setPage(const StringVector& tokens)
{
    int page = 0;
    if (tokens.size() < 2 || !Protocol::getTokenInteger(tokens.view(1), "page", page))
    {
        sendTextFrameAndLogError("error: cmd=setpage kind=invalid");
        return false;
    }

    // changePart() takes text, so the parsed page is written back as decimal: "page=3" becomes
    // "3".
    documentInView()->changePart(std::to_string(page).c_str());
    return true;
}

bool ChildSession::getStatus()
{
    const std::shared_ptr<TOKitDocument> document = documentInView();
    const std::string status = getDocumentStatus(*document, false);
    // Here an empty status is a failure, since the status is the whole answer; the client gets no
    // status message.
    if (status.empty())
    {
        Log::error(getName(), ": Failed to get document status.");
        return false;
    }
    return sendTextFrame("status: " + status);
}

// Needs no document, so it leaves the core's current view alone.
bool ChildSession::getChildId()
{
    sendTextFrame("getchildid: id=" + jailId);
    return true;
}
