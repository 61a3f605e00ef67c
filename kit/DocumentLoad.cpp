// Loading of Document: the first session opens the file through the office,
// later sessions get views of their own; both end in the view's set-up.

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>
#include <Poco/URI.h>

#include "common/Anonymizer.hpp"
#include "common/AppDocRegistry.hpp"
#include "common/ConfigUtil.hpp"
#include "common/ErrnoText.hpp"
#include "common/FileAccess.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/Util.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"
#include "kit/HostHooks.hpp"
#include "kit/Kit.hpp"
#include "kit/SessionUtil.hpp"
#include "platform/fileurl/FileUrl.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

namespace
{
constexpr std::uint64_t OfficeFeatures = 19;

/// The load options the kit sets itself, in the order they are passed.
constexpr std::array<std::string_view, 8> LoadOptionNames = { "Language",          "DeviceFormFactor",
                                                              "Batch",             "EnableMacrosExecution",
                                                              "MacroSecurityLevel", "ClientVisibleArea",
                                                              "OriginalDocumentUrl", "Timezone" };

/// A filter option piece that would set one of ours: ours win.
bool setsOwnLoadOption(std::string_view piece)
{
    // The size test guards the index behind it. "Language=fr" matches, while "Languages=fr" and a
    // bare "Language" do not, since the character after the name has to be '='.
    for (const std::string_view name : LoadOptionNames)
        if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
            return true;
    return false;
}

void appendLoadOption(std::string& options, std::string_view name, const std::string& value)
{
    if (value.empty())
        return;
    // The comma separates options, so a value holding one would be read as the start of another
    // option. The whole option is left out rather than cut short.
    if (value.find(',') != std::string::npos)
    {
        Log::warn("Ignoring the [", name, "] load option, its value holds a comma");
        return;
    }
    // The comma is written even when nothing precedes it, so without filter options the string
    // begins with one, as in ",Language=de".
    options.append(",").append(name).append("=").append(value);
}

// The session's filter options come first, without the pieces that would set one of our names,
// then our own values. Filter options "a,Language=fr,b" with language "de" give "a,b,Language=de",
// followed by the other values that are set.
std::string makeLoadOptions(const ChildSession& session)
{
    std::string options;
    for (const std::string& piece : Util::splitStringToVector(session.infilterOptions(), ','))
    {
        if (setsOwnLoadOption(piece))
            continue;
        if (!options.empty())
            options += ',';
        options += piece;
    }

    std::string originalUrl;
    // Encoding the comma as %2C gets the URL past the comma check in appendLoadOption. The percent
    // sign is encoded too, so decoding once gives back the original: "%20" travels as "%2520".
    Poco::URI::encode(session.originaldocumenturl(), "%,", originalUrl);

    // Paired with LoadOptionNames by index, so a new option must be put at the same place in both
    // arrays. A read-only session gets "false" for macro execution whatever it asked for.
    const std::array<std::string, 8> values = { session.lang(),
                                                session.deviceFormFactor(),
                                                session.batch(),
                                                session.isReadOnly() ? "false" : session.enableMacrosExecution(),
                                                session.macroSecurityLevel(),
                                                session.clientvisiblearea(),
                                                originalUrl,
                                                session.timezone() };
    for (std::size_t i = 0; i < LoadOptionNames.size(); ++i)
        appendLoadOption(options, LoadOptionNames[i], values[i]);
    return options;
}

/// Points the office at the document's own trust anchors, and only at them: a folder left
/// from an earlier document must not apply to this one, so without one the value is emptied.
/// The variable stays in the table (main put it there): other threads read the table without
/// the program's lock, and removing an entry moves the later ones under them.
void setCertificateAuthorityPath(const std::string& jailedFilePath)
{
    // Stays empty unless a folder named like the document plus ".certs" is found, and is set in
    // either case.
    std::string folder;
    const std::string path = pathFromFileURL(jailedFilePath + ".certs");
    if (!path.empty())
    {
        const FileUtil::Stat status(path);
        // A path that cannot be examined for a reason other than being absent is still handed to
        // the office.
        if (status.good() || !status.isAbsent())
            folder = path;
    }
    Platform::ProcessEnvironment::set(CertificateAuthorityVariable, folder);
}

/// Gives the document's file the template's extension; the URL to open afterwards.
std::string renameForTemplate(const std::string& docUrl, const std::string& templateUrl)
{
    // For a document at /tmp/doc.odt and a template ending in .ott, the file becomes /tmp/doc.ott.
    // Host and query of the document's URL are carried over to the new one.
    const Poco::URI uri(docUrl);
    const Poco::URI templateUri(templateUrl);
    const std::string oldPath = uri.getPath();
    Poco::Path newPath(oldPath);
    newPath.setExtension(Poco::Path(templateUri.getPath()).getExtension());
    const std::string newPathText = newPath.toString();

    if (std::rename(oldPath.c_str(), newPathText.c_str()) != 0)
    {
        // Saved at once, because the calls that build the log message may change errno.
        const int error = errno;
        Log::error("Failed to rename [", oldPath, "] to [", newPathText, "] (", Util::errnoName(error), ": ",
                   std::strerror(error), ")");
    }

    std::string url = Platform::fileUrlOfPath(newPathText, uri.getHost());
    // The raw query keeps its percent-encoding, so it can be appended as it stands.
    if (!uri.getRawQuery().empty())
        url += '?' + uri.getRawQuery();
    return url;
}

// The name selects the part of the spelling option meant for this document type in setUpView.
// Other types give an empty name.
std::string viewDocTypeName(int type)
{
    switch (type)
    {
        case TOKIT_DOCTYPE_TEXT: return "text";
        case TOKIT_DOCTYPE_SPREADSHEET: return "spreadsheet";
        case TOKIT_DOCTYPE_PRESENTATION: return "presentation";
        case TOKIT_DOCTYPE_DRAWING: return "drawing";
        default: return std::string();
    }
}

// Mode 0 and values not listed turn persistence off.
const char* userPersistenceValue(int mode)
{
    switch (mode)
    {
        case 3: return "noowner";
        case 2: return "otheruser";
        case 1: return "true";
        default: return "false";
    }
}

/// The "SignatureCa" of the user's private info; empty when there is none.
std::string signatureCaOf(const std::string& userPrivateInfo)
{
    std::string signatureCa;
    if (userPrivateInfo.empty())
        return signatureCa;

    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var parsed = parser.parse(userPrivateInfo);
    JsonUtil::ObjectPtr object;
    try
    {
        // Valid JSON need not be an object: for an array such as [1] the extract throws, and the
        // user is treated as having no certificate.
        object = parsed.extract<Poco::JSON::Object::Ptr>();
    }
    catch (const Poco::Exception& exc)
    {
        Log::debug("user private data is not a dictionary: ", exc.displayText());
        return signatureCa;
    }

    JsonUtil::findJSONValue(object, "SignatureCa", signatureCa);
    return signatureCa;
}
} // namespace

// Expects the session to be in the map already, which is why the log subtracts one from the count.
// The cast to long keeps that from wrapping around when the map is empty. Failures and standard
// exceptions from the load both come back as false.
bool Document::onLoad(const std::string& sessionId, const std::string& uriAnonym)
{
    Log::info("Loading url [", uriAnonym, "] for session [", sessionId, "] which has ",
              static_cast<long>(sessions.size()) - 1, " sessions.");

    // Keeps drainTiles from painting until the scope object below takes it back.
    ++duringLoad;
    // Whatever becomes of this load, the host's next queued file may open: a file that
    // fails must not hold back those queued after it.
    struct LoadScope
    {
        int& count;
        // Runs on each way out of onLoad. The count goes down before the next file is posted, so
        // that load does not find this one still counted.
        ~LoadScope()
        {
            --count;
            postOpenNextQueuedFile();
        }
    } scope{ duringLoad };

    const auto it = sessions.find(sessionId);
    if (it == sessions.end() || !it->second)
    {
        Log::error("Cannot find session [", sessionId, "] to load view for.");
        return false;
    }

    // A copy of the pointer keeps the session alive through the load, even if its map entry goes
    // away meanwhile.
    const std::shared_ptr<ChildSession> session = it->second;
    try
    {
        if (!load(session))
            return false;
    }
    catch (const std::exception& exc)
    {
        Log::error("Exception while loading url [", uriAnonym, "] for session [", sessionId, "]: ", exc.what());
        return false;
    }

    // Legacy scripting may have been noticed before this session joined, and the notice then went
    // only to the sessions present.
    if (legacyScriptingUsed && !ConfigUtil::getBool("hide_legacy_script_warning", false))
        session->sendTextFrame("legacyunoapinotice:");
    return true;
}

// Whether qvKitDocument is set decides between opening the file and adding a view to it. A null
// result means failure, and the client has usually been sent the reason by then.
std::shared_ptr<TOKitDocument> Document::load(const std::shared_ptr<ChildSession>& session)
{
    const std::string options = makeLoadOptions(*session);
    setCertificateAuthorityPath(session->jailedFilePath());

    if (!qvKitDocument)
        return loadFirstView(*session, options);

    // A local copy, because addFurtherView may replace it with the spelling state the core
    // reports.
    std::string spellOnline = session->spellOnline();
    if (!addFurtherView(*session, options, spellOnline))
        return nullptr;
    return setUpView(*session, spellOnline);
}

std::shared_ptr<TOKitDocument> Document::loadFirstView(ChildSession& session, const std::string& options)
{
    const std::string& uriAnonym = session.xjail();
    Log::info("Loading new document from URI: [", uriAnonym, "] for session [", session.getId(), "].");

    // Taken before the load so that what the core reports while loading, password requests
    // included, reaches this document.
    takeGlobalCallback();
    _qvKit->enableFeatures(OfficeFeatures);

    std::string urlToOpen = session.docURL();
    if (!session.docTemplate().empty())
        urlToOpen = renameForTemplate(urlToOpen, session.docTemplate());

    // The core's password requests during documentLoad are answered from these.
    haveDocPassword_ = session.haveDocPwd();
    docPassword = session.docPwd();
    jailedUrl = urlToOpen;
    // These start from false so that only what this load reports counts: replyFailedFirstLoad and
    // the check for a password to modify below both read them.
    isDocPasswordProtected_ = false;
    hasPasswordToModify_ = false;
    docPasswordToModify.clear();
    haveDocPasswordToModify = false;

    const std::string urlAnonym = FileUtil::anonymizeUrl(urlToOpen);
    // Source and target are the same URL, so the file is translated in place. Neither a read-only
    // file (2) nor a failure (-1) stops the load; the file is then opened as it is.
    const int translated = _qvKit->translateDocument(urlToOpen.c_str(), urlToOpen.c_str(), session.lang().c_str());
    if (translated == 2)
        Log::debug("translateDocument: ", urlAnonym, " is read-only; opening as-is");
    else if (translated == -1)
        Log::warn("translateDocument failed for ", urlAnonym, "; opening as-is");

    Log::debug("Calling qvkit::documentLoad(", urlAnonym, ", \"", options, "\")");
    const auto start = std::chrono::steady_clock::now();
    qvKitDocument.reset(_qvKit->documentLoad(urlToOpen.c_str(), options.c_str()));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    Log::debug("Returned qvkit::documentLoad(", urlAnonym, ") in ",
               std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), "ms");

    // The tab may have been closed meanwhile: then there is no entry to publish to.
    if (const std::shared_ptr<AppDocEntry> entry = AppDocRegistry::get(mobileAppDocId))
    {
        publishedEntry = entry;
        // Runs before the null check, so after a failed load the entry is given the null document.
        entry->setDocument(qvKitDocument);
        if (const std::weak_ptr<DocumentBroker> broker = findDocBroker(docKey); !broker.expired())
            entry->setBroker(broker);
    }

    if (!qvKitDocument)
    {
        // No view will unload: the office must not keep calling this document.
        releaseGlobalCallback();
        replyFailedFirstLoad(session, _qvKit->lastErrorText());
        return nullptr;
    }

    // The core answers whether the document is still locked; it asked for the password to modify
    // during the load when the document has one, and a first view that gave it edits while
    // further views still need it.
    const std::string hasPasswordToModify = qvKitDocument->commandValues(".uno:HasPasswordToModify");
    const bool locked = hasPasswordToModify.size() > 3 && hasPasswordToModify.find("true") != std::string::npos;
    // Two cases lead here. A document still locked means the first view has not given the
    // password; one that is unlocked, but asked for a password of type 1 during the load, means it
    // has. Either way hasPasswordToModify_ makes setUpView start later views read-only until they
    // enter it.
    if (locked || (isDocPasswordProtected_ && docPasswordType == 1))
    {
        hasPasswordToModify_ = true;
        session.isDocPasswordToModifyEntered = !locked;
        Log::info("Document [", uriAnonym, "] has a password to modify", locked ? "." : ", given by its first view.");
    }

    return setUpView(session, session.spellOnline());
}

// Picks one of three replies. Without a password request the core's error text is sent; with one,
// the client hears that its password was wrong if it gave one, or that one is required if it did
// not.
void Document::replyFailedFirstLoad(ChildSession& session, const std::string& errorText)
{
    const std::string& uriAnonym = session.xjail();
    Log::error("Failed to load: ", uriAnonym, ", error: ", errorText);

    if (!isDocPasswordProtected_)
    {
        session.sendTextFrameAndLogError(Protocol::makeErrorMessage("load", "faileddocloading", errorText));
        return;
    }

    Log::info("Document [", uriAnonym, "] is password protected.");
    if (haveDocPassword_)
    {
        Log::info("Wrong password for password-protected document [", uriAnonym, "].");
        session.sendTextFrameAndLogError("error: cmd=load kind=wrongpassword");
        return;
    }

    Log::info("No password provided for password-protected document [", uriAnonym, "].");
    replyPasswordRequired(session);
}

void Document::replyPasswordRequired(ChildSession& session)
{
    // Type 0 is the password for viewing; any other value is reported as the one for modifying.
    session.sendTextFrameAndLogError(std::string("error: cmd=load kind=")
                                     + (docPasswordType == 0 ? "passwordrequired:to-view"
                                                             : "passwordrequired:to-modify"));
}

// The password is checked before the view is created, so a refused session leaves no view behind
// in the core.
bool Document::addFurtherView(ChildSession& session, const std::string& options, std::string& spellOnline)
{
    const std::string& uriAnonym = session.xjail();
    Log::info("Document with url [", uriAnonym, "] already loaded. Need to create new view for session [",
              session.getId(), "].");

    // A password to modify gates editing, not viewing: such a view joins read-only (set up below) and
    // unlocks with "editwithpassword", as the first view did.
    if (isDocPasswordProtected_ && docPasswordType == 0)
    {
        if (!session.haveDocPwd())
        {
            replyPasswordRequired(session);
            return false;
        }
        // Compared with the password the first view opened the file with; the core is not asked
        // again.
        if (session.docPwd() != docPassword)
        {
            session.sendTextFrameAndLogError("error: cmd=load kind=wrongpassword");
            return false;
        }
    }

    Log::info("Creating view to url [", uriAnonym, "] for session [", session.getId(), "] with ", options, ".");
    // setUpView finds the new view through currentView, so no other view may be made current
    // between here and there.
    qvKitDocument->addViewWithOptions(options.c_str());
    Log::trace("View to url [", uriAnonym, "] created.");

    const int type = qvKitDocument->documentType();
    if (type == TOKIT_DOCTYPE_PRESENTATION || type == TOKIT_DOCTYPE_DRAWING)
    {
        const std::string state = qvKitDocument->commandValues(".uno:ViewRenderState");
        // For presentations and drawings the core's render state overrides the session's own
        // spelling wish: a first character of 'S' means on, anything else off. An empty answer
        // leaves the session's value in place.
        if (!state.empty())
            spellOnline = state[0] == 'S' ? "true" : "false";
    }
    return true;
}

// Shared end of both load paths, working on whichever view is current on entry. The watermark and
// render state must be in place before the canonical id is worked out at the end.
std::shared_ptr<TOKitDocument> Document::setUpView(ChildSession& session, const std::string& spellOnline)
{
    const std::string typeName = viewDocTypeName(qvKitDocument->documentType());
    const std::string spellForType = Session::getDocTypeOption(spellOnline, typeName);
    const std::string theme = session.darkTheme() == "true" ? "Dark" : "Light";
    const std::string background = session.darkBackground() == "true" ? "Dark" : "Light";

    // The logged parameters are built separately, with xauthor() in place of the user name and
    // without the private info, so neither value is written to the log. The level test avoids
    // building them for nothing.
    if (Log::isLevelEnabled(Log::Level::Information))
        Log::info("Initializing for rendering session [", session.getId(), "] on document url [", logUrl(),
                  "] with: [",
                  makeRenderParams(session.xauthor(), spellForType, session.formattingMarks(), theme, background,
                                   session.focusRingColor(), std::string()),
                  "].");

    const std::string renderParams =
        makeRenderParams(session.userName(), spellForType, session.formattingMarks(), theme, background,
                         session.focusRingColor(), session.authorprivateinfo());
    qvKitDocument->prepareViewRendering(renderParams.c_str());

    const int viewId = qvKitDocument->currentView();
    session.viewId = viewId;
    if (viewId < 0)
    {
        Log::error("Failed to load view into document url [", logUrl(), "] for session [", session.getId(), "]");
        return nullptr;
    }

    // The kept view is dropped only once the new one exists. Dropping it makes it current for a
    // moment, so the new view is selected again and the global callback taken back.
    if (viewId != keptViewId && destroyKeptView())
    {
        qvKitDocument->switchToView(viewId);
        takeGlobalCallback();
    }

    UserInfo user{ session.userId(), session.userName(), session.authorextrainfo(), session.authorprivateinfo(),
                   session.isReadOnly(), /*connected=*/true, /*parked=*/false };
    // Replaces an older entry if the core hands out the same view id again.
    sessionUserInfo.insert_or_assign(viewId, std::move(user));

    // Without a language the view keeps the one it has, whereas the time zone below is passed on
    // even when empty.
    if (!session.lang().empty())
        qvKitDocument->changeViewLanguage(viewId, session.lang().c_str());
    qvKitDocument->changeViewTimezone(viewId, session.timezone().c_str());
    qvKitDocument->setA11yEnabled(viewId, session.accessibilityState());

    // A read-only view may still be allowed to change comments or manage redlines; each permission
    // is a separate flag on top of the read-only one.
    if (session.isReadOnly())
    {
        qvKitDocument->setViewReadOnlyFlag(viewId, true);
        if (session.isAllowChangeComments())
            qvKitDocument->setAllowChangeCommentsFlag(viewId, true);
        if (session.isAllowManageRedlines())
            qvKitDocument->setAllowManageRedlinesFlag(viewId, true);
    }

    // Applies to sessions that asked to edit, too. The first view escapes it when it gave the
    // password during the load.
    if (hasPasswordToModify_ && !session.isDocPasswordToModifyEntered)
        qvKitDocument->setViewReadOnlyFlag(viewId, true);

    // The option and callback calls below take no view id and act on the current view, so this
    // switch has to come before them.
    qvKitDocument->switchToView(viewId);
    qvKitDocument->setViewOptionValue("userpersistence", userPersistenceValue(session.userPersistenceMode()));

    // The office keeps the descriptor's address: one per view, never replaced.
    auto& descriptor = viewIdToCallbackDescr[viewId];
    if (!descriptor)
        descriptor = std::make_unique<CallbackDescriptor>(this, viewId);
    qvKitDocument->setViewCallback(ViewCallback, descriptor.get());

    const int views = qvKitDocument->viewCount();
    Log::info("Document url [", logUrl(), "] for session [", session.getId(), "] loaded view [", viewId, "]. Have ",
              views, views == 1 ? " view." : " views.");

    session.createWatermark();

    // An empty answer leaves the session's earlier render state untouched.
    const std::string renderState = qvKitDocument->commandValues(".uno:ViewRenderState");
    if (!renderState.empty())
        session.viewRenderedState = renderState;

    // The id is derived from the watermark text and the render state, both set just above. If it
    // turns out the same as before, the client is not told anything.
    invalidateCanonicalId(session.getId());
    return qvKitDocument;
}

// Empty values are left out, so the core's own setting stays. The two switches read their text
// differently: spelling is on for anything but "false", formatting marks only for "true", so "yes"
// would turn on the first and not the second.
std::string Document::makeRenderParams(const std::string& userName, const std::string& spellOnline,
                                       const std::string& formattingMarks, const std::string& theme,
                                       const std::string& background, const std::string& focusRingColor,
                                       const std::string& userPrivateInfo)
{
    Poco::JSON::Object::Ptr params = new Poco::JSON::Object();
    if (!userName.empty())
        params->set(".uno:Author", JsonUtil::makeTypedValue("string", userName));
    if (!focusRingColor.empty())
        params->set(".uno:FocusRingColor", JsonUtil::makeTypedValue("string", focusRingColor));
    // The name lives only for this if, and an absent or unusable certificate leaves the parameter
    // out.
    if (const std::string signatureCa = signatureCaOf(userPrivateInfo); !signatureCa.empty())
        params->set(".uno:SignatureCa", JsonUtil::makeTypedValue("string", signatureCa));
    if (!spellOnline.empty())
        params->set(".uno:SpellOnline", JsonUtil::makeTypedValue("boolean", spellOnline != "false"));
    if (!formattingMarks.empty())
        params->set(".uno:ControlCodes", JsonUtil::makeTypedValue("boolean", formattingMarks == "true"));
    if (!theme.empty())
        params->set(".uno:ChangeTheme", JsonUtil::makeTypedValue("string", theme));
    if (!background.empty())
        params->set(".uno:InvertBackground", JsonUtil::makeTypedValue("string", background));
    params->set(".uno:ShowBorderShadow", JsonUtil::makeTypedValue("boolean", false));
    return JsonUtil::objectToString(params);
}

// Returns true only when a view was really dropped, which tells setUpView that the current view
// has changed and must be restored.
bool Document::destroyKeptView()
{
    if (keptViewId == -1 || !qvKitDocument)
        return false;

    const int viewId = keptViewId;
    // Cleared before the core is called, so a nested call finds nothing left to drop and the view
    // cannot be dropped twice.
    keptViewId = -1;
    Log::info("Destroying kept view [", viewId, "] of document [", logUrl(), "]");
    qvKitDocument->switchToView(viewId);
    // Acts on the current view, hence the switch before it. Taking the callback away first keeps
    // the core from reporting to this document while the view is being dropped.
    qvKitDocument->setViewCallback(nullptr, nullptr);
    qvKitDocument->dropView(viewId);
    return true;
}
