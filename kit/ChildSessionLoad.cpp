// The session's "load": parsing the load line into the session, opening the
// document or a view of it, and the replies that end with "loaded: ".

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include "common/Anonymizer.hpp"
#include "common/JsonUtil.hpp"
#include "common/LoadStamps.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "common/Uri.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"
#include "kit/DocumentStatus.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/Watermark.hpp"

namespace
{
/// The kit's load stamps, one list for the process.
LoadStamps& kitLoadStamps()
{
    static LoadStamps stamps;
    return stamps;
}

/// The longest leading number, as strtod reads it, limited to [0, 1]; throws
/// when there is none, empty for NaN or infinity (as if not given).
std::optional<double> readOpacity(const std::string& value)
{
    const char* begin = value.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE has
    // to go first.
    errno = 0;
    const double opacity = std::strtod(begin, &end);
    // Overflow counts as no number: "1e999" throws, while a literal "inf" passes here and yields
    // nullopt below. Underflow may also set ERANGE, but its tiny result is kept.
    if (end == begin || (errno == ERANGE && std::isinf(opacity)))
        throw Poco::SyntaxException("Invalid watermarkOpacity", value);
    if (!std::isfinite(opacity))
        return std::nullopt;
    // "0.5x" gives 0.5, "7" gives 1 and "-3" gives 0. NaN had to be ruled out before, as it
    // compares false with both bounds.
    return std::clamp(opacity, 0.0, 1.0);
}

/// The part id that a requested part names: by index, or the id itself.
std::string partIdFor(TOKitDocument& document, const std::string& part)
{
    // Text that parses as an integer is taken as an index, so the id check is reached only by what
    // parseInteger refuses. An empty result makes loadDocument leave the current part alone.
    int index = 0;
    if (Util::parseInteger(part, index))
        return document.partIdAtIndex(index, 0);
    return Util::isNumericOrGuid(part) ? part : std::string();
}
/// Merges the "signatureconfig" option into the user's private info.
void applySignatureConfig(ChildSession& session, const std::string& value)
{
    // Options are applied in the order of the load line, so authorprivateinfo has to come before
    // signatureconfig; in the reverse order the signature is skipped with this warning.
    if (session.authorprivateinfo().empty())
    {
        Log::warn(session.getName(), ": signatureconfig: User private info not set, skipping signature configuration");
        return;
    }

    const std::string decoded = Uri::decode(value);
    if (decoded == "{}")
    {
        Log::info(session.getName(), ": signatureconfig: Empty signature data received, skipping processing");
        return;
    }

    JsonUtil::ObjectPtr signature;
    if (!JsonUtil::parseJSON(decoded, signature))
    {
        Log::error(session.getName(), ": signatureconfig: Failed to parse signature data as JSON: ",
                   Protocol::redactSecrets(decoded));
        return;
    }

    // Both texts are parsed before anything is stored, so a failure in either leaves the session's
    // private info as it was.
    JsonUtil::ObjectPtr privateInfo;
    if (!JsonUtil::parseJSON(session.authorprivateinfo(), privateInfo))
    {
        Log::error(session.getName(), ": signatureconfig: Failed to parse user private info as JSON: ",
                   Protocol::redactSecrets(session.authorprivateinfo()));
        return;
    }

    for (const char* component : { "SignatureCert", "SignatureKey", "SignatureCa" })
        session.setSignToUserPrivateConfig(component, signature, privateInfo);

    session.setAuthorprivateinfo(JsonUtil::objectToString(privateInfo));
    Log::info(session.getName(), ": signatureconfig: Successfully updated user private info with signature data");
}
} // namespace

// Runs in a fixed order: the options go into the session, the document or view is opened, a
// template is saved, the part is chosen, and then the replies are sent. A false return can come
// after some replies have already gone out, as the status is checked late.
bool ChildSession::loadDocument(const StringVector& tokens)
{
    kitLoadStamps().stamp("loadDocumentStart");

    if (tokens.size() < 2)
    {
        sendTextFrameAndLogError("error: cmd=load kind=syntax");
        return false;
    }

    std::string part;
    // Must precede onLoad, which is handed the xjail() value that this call stores.
    parseLoadCommand(tokens, part);

    auto* document = dynamic_cast<Document*>(getDocManager());
    // Read before onLoad, because afterwards the document exists for a first and a later view
    // alike.
    const bool isFirst = document && !document->hasQVKitDocument();
    // The order of the conditions matters: viewId is tested only after onLoad has succeeded.
    if (!document || !document->onLoad(getId(), xjail()) || viewId < 0)
    {
        Log::error(getName(), ": Failed to get QvKitDocument instance for [", xjail(), "]");
        return false;
    }

    Log::info(getName(), ": Created new view with viewid: [", viewId, "] for username: [", xauthor(),
              "] in session: [", getId(), "], template: [", docTemplate(), "]");

    const std::shared_ptr<TOKitDocument> coreDocument = document->getQVKitDocument();
    // A document made from a template is saved under the session's jailed path before any status
    // is sent; if that fails, the load ends here.
    if (!docTemplate().empty())
    {
        const std::string& target = jailedFilePath();
        Log::info(getName(), ": Saving the template document after loading to [", target, "], jailRoot: [",
                  jailRoot, "], jailedFilePath: [", jailedFilePath(), "]");
        if (!coreDocument->saveAs(target.c_str(), nullptr, "TakeOwnership,FromTemplate"))
        {
            Log::error(getName(), ": Failed to save template [", target, "]");
            return false;
        }
    }

    // Views share one core document, so this view is made current before its part is changed and
    // read.
    coreDocument->switchToView(viewId);
    docType = getDocumentTypeAsString(coreDocument->documentType());

    if (docType != "text" && !part.empty())
    {
        const std::string requestedId = partIdFor(*coreDocument, part);
        if (!requestedId.empty())
            coreDocument->changePart(requestedId.c_str());
    }
    // Read back from the core instead of taken from the request, so it also holds when no part was
    // asked for or the request named none.
    partId = coreDocument->currentPart();

    Log::debug(getName(), ": Sending status after loading view ", viewId);
    const std::string status = getDocumentStatus(*coreDocument, false);

    // Stamped after the status is computed, so the timing covers that work too; the timing message
    // itself goes out ahead of the status.
    kitLoadStamps().stamp("loadDocumentEnd");
    if (const std::string timing = kitLoadStamps().toMessage("loadtiming:"); !timing.empty())
        sendTextFrame(timing);

    if (document->hasPasswordToModify() && !isDocPasswordToModifyEntered)
        sendTextFrame("haspasswordtomodify: true");

    if (status.empty() || !sendTextFrame("status: " + status))
    {
        Log::error(getName(), ": Failed to get/forward document status [", status, "]");
        return false;
    }

    // Reached only once the status was sent. "loaded: " closes the sequence, for example "loaded:
    // viewid=2 views=3 isfirst=false".
    document->notifyViewInfo();
    sendTextFrame("editor: " + std::to_string(document->getEditorId()));
    sendTextFrame("loaded: viewid=" + std::to_string(viewId) + " views=" + std::to_string(coreDocument->viewCount())
                  + " isfirst=" + (isFirst ? "true" : "false"));
    Log::info(getName(), ": Loaded session ", getId());
    return true;
}

// Starts at token 1, past the command word. Malformed tokens and unknown names are logged and
// skipped, so they do not stop the load. Names not handled here go to applyBrowserLoadOption,
// which also receives part.
void ChildSession::parseLoadCommand(const StringVector& tokens, std::string& part)
{
    for (std::size_t i = 1; i < tokens.size(); ++i)
    {
        std::string name;
        std::string value;
        if (!Util::splitNameValue(tokens.view(i), name, value, '='))
        {
            Log::warn(getName(), ": Unexpected load token [", tokens[i], "]. Skipping.");
            continue;
        }

        // Flags differ in how they read their value: readonly is set by anything but "0", the two
        // isAllow options only by "true", and verifyHost is stored inverted, so only "false" turns
        // noVerifyHost on. Values passed without Uri::decode, such as url, jail and template, are
        // stored as they arrive.
        if (name == "url")
            setDocURL(value); // the server's line: the document the view was admitted for
        else if (name == "jail")
            setJailedFilePath(value);
        else if (name == "xjail")
            setXjail(value);
        else if (name == "authorid")
            setUserId(Uri::decode(value));
        else if (name == "xauthorid")
            setXauthorid(Uri::decode(value));
        else if (name == "author")
            setUserName(Uri::decode(value));
        else if (name == "xauthor")
            setXauthor(Uri::decode(value));
        else if (name == "authorextrainfo")
            setAuthorextrainfo(Uri::decode(value));
        else if (name == "authorprivateinfo")
            setAuthorprivateinfo(Uri::decode(value));
        else if (name == "serverprivateinfo")
            setServerprivateinfo(Uri::decode(value));
        else if (name == "signatureconfig")
            applySignatureConfig(*this, value);
        else if (name == "readonly")
            Session::setReadOnly(value != "0");
        else if (name == "isAllowChangeComments")
            setAllowChangeComments(value == "true");
        else if (name == "isAllowManageRedlines")
            setAllowManageRedlines(value == "true");
        else if (name == "watermarkText")
            setWatermarkText(Uri::decode(value));
        else if (name == "watermarkOpacity")
        {
            // Text without a leading number throws out of the whole parse, so later options stay
            // unread and loadDocument does not go on; NaN or infinity only costs this option.
            if (const std::optional<double> opacity = readOpacity(value))
                setWatermarkOpacity(*opacity);
            else
                Log::warn(getName(), ": Ignoring watermarkOpacity [", value, "]");
        }
        else if (name == "template")
            setDocTemplate(value);
        else if (name == "thumbnailSizes")
        {
            thumbnailSizes = parseThumbnailSizes(value);
            Log::debug(getName(), ": Read ", thumbnailSizes.size(), " thumbnail sizes from [", value, "]");
        }
        else if (name == "enableMacrosExecution")
            setEnableMacrosExecution(value);
        else if (name == "macroSecurityLevel")
            setMacroSecurityLevel(value);
        else if (name == "originaldocumenturl")
            setOriginaldocumenturl(value);
        else if (name == "verifyHost")
            setNoVerifyHost(value == "false");
        else if (name == "infilterOptions")
            setInfilterOptions(Uri::decode(value));
        else if (name == "lang")
            setLang(Uri::decode(value));
        else if (!applyBrowserLoadOption(name, std::move(value), part))
            Log::warn(getName(), ": Ignoring the unknown load option [", name, "]");
    }

    // Done after the loop because the two halves of a pair may stand anywhere on the line.
    Anonymizer::mapAnonymized(userId(), xauthorid());
    Anonymizer::mapAnonymized(userName(), xauthor());
    Anonymizer::mapAnonymized(jailedFilePath(), xjail());

    // Also waits for the loop to end, when readonly has been applied wherever it stood.
    overrideSpellOnlineForReadOnly();
}

// The result tells whether the session has a watermark, not whether this call made one: with no
// text or an opacity of 0, an earlier watermark stays and still gives true.
bool ChildSession::createWatermark()
{
    if (!watermarkText().empty() && watermarkOpacity() > 0 && getDocManager())
        watermark = std::make_shared<Watermark>(getDocManager()->getQVKitDocument(), watermarkText(),
                                                watermarkOpacity());
    return watermark != nullptr;
}

bool ChildSession::getPartStatus()
{
    if (!getDocManager())
        return false;

    const std::shared_ptr<TOKitDocument> coreDocument = getDocManager()->getQVKitDocument();
    // Another view may have been current since the last call, so this one is selected before the
    // status is read.
    coreDocument->switchToView(viewId);
    return sendTextFrame("partstatus:" + getDocumentStatus(*coreDocument, true));
}
