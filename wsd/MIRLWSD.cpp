/*
 * Builds the server's shared state at start-up and keeps the registry of open documents. Start-up
 * loads the configuration first, since the jail root and the trace settings are read from it; the
 * polls are only created here, and their threads start later, in the run. Afterwards a session's
 * request goes through findOrCreateDocBroker, which holds DocBrokersMutex while it drops finished
 * brokers, looks for one on the same file and registers a new one if there is none. Its result is
 * either a broker with an empty text or a null broker with an error text.
 */
#include "wsd/MIRLWSD.hpp"

#include <cstdlib>
#include <iostream>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Util/OptionException.h>
#include <Poco/Path.h>

#include "common/ConfigUtil.hpp"
#include "common/Log.hpp"
#include "common/Process.hpp"
#include "common/Rng.hpp"
#include "kit/HostHooks.hpp"
#include "net/Socket.hpp"
#include "platform/win32/Module.hpp"
#include "common/Anonymizer.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/Uri.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/DocumentFile.hpp"
#include "wsd/JailRoots.hpp"
#include "wsd/MIRLWSDServer.hpp"
#include "wsd/PrisonPoll.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/Storage.hpp"
#include "wsd/TraceFile.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

std::string MIRLWSD::ChildRoot;
std::string MIRLWSD::FileServerRoot;
std::string MIRLWSD::ServiceRoot;
std::string MIRLWSD::ServerName;
std::string MIRLWSD::UserInterface = "default";
std::string MIRLWSD::ClientLogLevelLeastVerbose = "fatal";
std::string MIRLWSD::ClientLogLevelMostVerbose = "notice";
std::string MIRLWSD::ViewModeExtensions;
uint32_t MIRLWSD::MaxConnections = 0;
uint32_t MIRLWSD::MaxDocuments = 0;
std::atomic<uint32_t> MIRLWSD::NumConnections{0};
std::vector<std::shared_ptr<ChildProcess>> MIRLWSD::NewChildren;
std::atomic<int> MIRLWSD::ClientListenFD{-1};
std::atomic<int> MIRLWSD::PrisonerListenFD{-1};
std::unique_ptr<TraceFileWriter> MIRLWSD::TraceWriter;
std::shared_ptr<TerminatingPoll> MIRLWSD::WebServerPoll;
std::shared_ptr<PrisonPoll> MIRLWSD::PrisonerPoll;
// Defined after the polls, so static destruction takes it first: its destructor still reads
// WebServerPoll.
std::unique_ptr<MIRLWSDServer> MIRLWSD::Server;

std::map<std::string, std::shared_ptr<DocumentBroker>> DocBrokers;
// What it guards and may be held with: see MIRLWSD.hpp.
std::mutex DocBrokersMutex;

namespace
{
/// The kit keeps the files of a document's views here, inside the jail.
constexpr const char* JailDocRootSuffix = "jail/tmp/user/docs/";

// Leaves by throwing, which lets requirePath return without a check of its own. The exception is a
// Poco one, so initialize reports the failure once more before start-up ends.
[[noreturn]] void missingPath(const std::string& key, const std::string& option)
{
    Log::fatal("Missing ", key, " config entry.");
    std::cerr << "Missing " << key << " config entry." << std::endl;
    throw Poco::Util::MissingOptionException(option);
}

// Deals with an empty result only: a key that is missing altogether has already thrown in
// resolveConfigPath.
std::string requirePath(const MIRLWSD& app, const std::string& key, const std::string& option)
{
    std::string path = app.resolveConfigPath(key);
    if (path.empty())
        missingPath(key, option);
    return path;
}

/// Makes root unique to this run and absolute, in directory form.
std::string uniqueChildRoot(std::string root)
{
    // back() needs a non-empty string, which requirePath guarantees for the one caller.
    if (root.back() != '/')
        root += '/';
    // The random part keeps two runs apart that have the same process id, in different pid
    // namespaces or one after the other. "/srv/jails" in process 4242 becomes "/srv/jails/4242-",
    // 16 hex digits and a final "/".
    root += std::to_string(Util::getProcessId()) + '-' + Util::rng::getHexString(16) + '/';
    Log::debug("Normalizing childroot: ", root);
    Poco::Path path(root);
    // Directory form keeps the separator at the end of the string; innerInitialize appends
    // JailDocRootSuffix straight to it. A relative root is taken from the current working
    // directory.
    path.makeDirectory();
    path.makeAbsolute();
    root = path.toString();
    Log::debug("Childroot: ", root);
    return root;
}

void setEnv(const char* name, const std::string& value) { Platform::ProcessEnvironment::set(name, value); }

void setCtlNumerals(const std::string& value)
{
    // Arabic is the default and sets nothing. An unknown value sets nothing either, so it has the
    // same effect apart from the logged error.
    if (value == "hindi" || value == "system" || value == "context")
    {
        setEnv("MIRL_CTL_NUMERALS", value);
        Log::info("MIRL_CTL_NUMERALS set to [", value, ']');
    }
    else if (value != "arabic")
        Log::error("Invalid per_document.ctl_numerals value [", value,
                   "], expected one of: arabic, hindi, system, context. Using arabic.");
}

void setLimits()
{
    MIRLWSD::MaxConnections = 100;
    MIRLWSD::MaxDocuments = 100;
    Log::debug("net::Defaults: Socket[inactivityTimeout ", net::Defaults.inactivityTimeout,
               "us, maxExtConnections ", net::Defaults.maxExtConnections, ", pongTimeout ",
               net::Defaults.pongTimeout, "us]");
    Log::info("Maximum concurrent open Documents limit: ", MIRLWSD::MaxDocuments);
    Log::info("Maximum concurrent client Connections limit: ", MIRLWSD::MaxConnections);
}

/// "trace.filter.message[i]" from 0 up; an empty value is skipped, a missing key ends the list.
std::vector<std::string> traceFilters(const Poco::Util::AbstractConfiguration& config)
{
    std::vector<std::string> filters;
    for (int i = 0;; ++i)
    {
        const std::string key = "trace.filter.message[" + std::to_string(i) + ']';
        std::string value = ConfigUtil::getConfigValue(config, key, "");
        // A missing key reads as empty too, so has() must tell the two apart. With [0] = "a", [1]
        // empty, [2] = "b" and no [3], the result is {"a", "b"}.
        if (!value.empty())
            filters.push_back(std::move(value));
        else if (!config.has(key))
            return filters;
    }
}

void createTraceWriter(const Poco::Util::AbstractConfiguration& config)
{
    if (!ConfigUtil::getConfigValue(config, "trace[@enable]", false))
        return;
    // The path goes to the writer as configured: resolveConfigPath, which handles the start-up
    // paths, is not applied to it.
    const std::string path = ConfigUtil::getConfigValue(config, "trace.path", "");
    const bool recordOutgoing = ConfigUtil::getConfigValue(config, "trace.outgoing.record", false);
    std::vector<std::string> filters = traceFilters(config);
    const bool compress = ConfigUtil::getConfigValue(config, "trace.path[@compress]", true);
    const bool snapshot = ConfigUtil::getConfigValue(config, "trace.path[@snapshot]", false);
    MIRLWSD::TraceWriter = std::make_unique<TraceFileWriter>(path, recordOutgoing, compress, snapshot, filters);
}

void reportInitFailure(const std::string& reason)
{
    std::cerr << "Failed to initialize MIRLWSD: " << reason << std::endl;
    Log::fatal("Failed to initialize MIRLWSD: ", reason);
}

// Gives out a weak reference, so a caller that stores it does not keep a finished broker alive and
// must lock it before use. It takes DocBrokersMutex through findDocumentBroker and must not be
// called with that mutex held.
std::weak_ptr<DocumentBroker> lookupDocBroker(const std::string& docKey) { return findDocumentBroker(docKey); }

// For log lines written once a shutdown is requested: with neither flag set it would still return
// the second name.
const char* shutdownFlagName()
{
    return ShutdownFlags::getTerminationFlag() ? "TerminationFlag" : "ShudownRequestedFlag";
}

// Fills only the empty slots, so a poll or server that already exists is kept. The main step
// relies on all three being there: it uses them without a null check when it opens the sockets.
void createPolls()
{
    if (!MIRLWSD::WebServerPoll)
        MIRLWSD::WebServerPoll = std::make_shared<TerminatingPoll>("websrv_poll");
    if (!MIRLWSD::PrisonerPoll)
        MIRLWSD::PrisonerPoll = std::make_shared<PrisonPoll>("prisoner_poll");
    if (!MIRLWSD::Server)
        MIRLWSD::Server = std::make_unique<MIRLWSDServer>();
}
} // namespace

MIRLWSD::MIRLWSD() = default;

MIRLWSD::~MIRLWSD() = default;

void MIRLWSD::initialize(Poco::Util::Application& self)
{
    try
    {
        innerInitialize(self);
    }
    catch (const Poco::Exception& exception)
    {
        // Poco exceptions are caught ahead of std::exception, their base, because their what()
        // gives just the class name; displayText() has the message. The nested exception, one
        // level deep, often holds the actual cause.
        std::string text = exception.displayText();
        if (exception.nested())
            text += " (" + exception.nested()->displayText() + ')';
        reportInitFailure(text);
        throw;
    }
    catch (const std::exception& exception)
    {
        reportInitFailure(exception.what());
        throw;
    }
}

void MIRLWSD::innerInitialize(Poco::Util::Application& self)
{
    // The application base derives its path from argv[0], which is "mobile" here.
    Util::setApplicationPath(Platform::getModuleFileName());

    Poco::Util::LayeredConfiguration& config = self.config();
    // Layers with a lower number are searched first, so at 100 the built-in table supplies a value
    // only where no such layer has the key.
    config.add(new ConfigUtil::AppConfigMap(ConfigUtil::getDefaultAppConfig()), 100);
    ConfigUtil::initialize(&config);

    // Checked at start-up only: nothing else reads it.
    requirePath(*this, "sys_template_path", "systemplate");

    // The root is locked before the old ones are pruned, so that another run starting at the same
    // time finds the lock held and leaves this root alone. ChildRoot must be final by then, as
    // shutdown passes the same string to removeRun.
    ChildRoot = uniqueChildRoot(requirePath(*this, "child_root_path", "childroot"));
    JailRoots::holdRun(ChildRoot);
    JailRoots::pruneEnded(ChildRoot);
    if (!setJailDocRoot(ChildRoot + JailDocRootSuffix))
        Log::warn("The kit keeps its document files in a private temporary folder instead");

    setLimits();
    NumConnections = 0;
    createTraceWriter(config);
    createPolls();
    setDocBrokerLookup(&lookupDocBroker);

    Log::trace("Initialize StorageBase");
    StorageBase::initialize();
}

void MIRLWSD::setCoreEnvironment(const Poco::Util::AbstractConfiguration& config)
{
    // The setting is inverted: redlining is disabled unless the entry is true. When it is true the
    // variable is left as it was, not cleared.
    if (!ConfigUtil::getConfigValue(config, "per_document.redlining_as_comments", false))
    {
        setEnv("DISABLE_REDLINE", "1");
        Log::info("DISABLE_REDLINE set");
    }
    setCtlNumerals(ConfigUtil::getConfigValue(config, "per_document.ctl_numerals", "arabic"));
    for (const char* name : {"SAL_DISABLE_OPENCL", "SAL_DISABLE_PRINTERLIST", "SAL_DISABLE_DEFAULTPRINTER",
                             "SAL_DISABLE_FSYNC", "SAL_CONFIG_STATICIZE"})
        setEnv(name, "true");
    setEnv("KIT_HELP_URL", "");
}

void MIRLWSD::setCoreEnvironment()
{
    // Poco configurations are reference counted and start with one reference; AutoPtr takes that
    // one over and frees the table on return. No application object is needed, so this can run
    // before one exists.
    const Poco::AutoPtr<ConfigUtil::AppConfigMap> builtIn(new ConfigUtil::AppConfigMap(ConfigUtil::getDefaultAppConfig()));
    setCoreEnvironment(*builtIn);
}

void MIRLWSD::defineOptions(Poco::Util::OptionSet&)
{
    // With no option defined, the library would refuse any dashed argument.
    stopOptionsProcessing();
}

// Empty because option processing is stopped in defineOptions before the first argument is looked
// at.
void MIRLWSD::handleOption(const std::string&, const std::string&) {}

std::string MIRLWSD::resolveConfigPath(const std::string& key) const
{
    const Poco::Util::LayeredConfiguration& configuration = config();
    // The default covers an empty value, not an absent key: getString throws for the latter even
    // when "[@default]" exists.
    std::string path = configuration.getString(key);
    if (path.empty() && configuration.has(key + "[@default]"))
        path = configuration.getString(key + "[@default]");
    if (Poco::Path(path).isAbsolute())
        return path;
    const std::string relative = key + "[@relative]";
    // With the program in "/opt/app/", a value of "systemplate" marked relative gives
    // "/opt/app/systemplate". An unmarked one is returned unchanged and so depends on the working
    // directory of whoever opens it.
    if (configuration.has(relative) && configuration.getBool(relative))
        return Poco::Path(Util::getApplicationPath()).resolve(Poco::Path(path)).toString();
    return path;
}

template <>
std::chrono::seconds MIRLWSD::getConfigValue<std::chrono::seconds>(const std::string& key, std::chrono::seconds def,
                                                                   std::chrono::seconds minimum)
{
    // Goes through the application singleton, so it needs a live application object but no pointer
    // to it.
    return ConfigUtil::getConfigValue(Poco::Util::Application::instance().config(), key, def, minimum);
}

std::shared_ptr<TerminatingPoll> MIRLWSD::getWebServerPoll() { return WebServerPoll; }

// A negative pid matches the first broker in key order. The result is empty when no broker
// matches.
std::string MIRLWSD::getJailRoot(int pid)
{
    std::lock_guard<std::mutex> lock(DocBrokersMutex);
    for (const auto& [docKey, docBroker] : DocBrokers)
        if (docBroker && (pid < 0 || docBroker->getPid() == pid))
            return docBroker->getJailRoot();
    return std::string();
}

std::vector<std::shared_ptr<DocumentBroker>> MIRLWSD::cleanupDocBrokers()
{
    std::vector<std::shared_ptr<DocumentBroker>> removed;
    const std::size_t count = DocBrokers.size();
    for (auto it = DocBrokers.begin(); it != DocBrokers.end();)
    {
        const std::shared_ptr<DocumentBroker> docBroker = it->second;
        // Comes before the isAlive check so that a broker that ends at once goes in this pass; one
        // that is still alive afterwards stays registered for a later pass.
        if (docBroker)
            docBroker->stopIfNeverLoaded(std::chrono::steady_clock::now());
        if (docBroker && docBroker->isAlive())
        {
            ++it;
            continue;
        }
        // The count includes the local copy and the map's entry, so 2 means that nobody else holds
        // the broker. An entry without a broker is removed as well and shows 0.
        Log::info("Removing DocumentBroker for docKey [", it->first, "], ", docBroker.use_count(), " references");
        // Moved out before the erase: otherwise the last reference could go here, and the broker's
        // end would join its thread while the caller holds DocBrokersMutex.
        removed.push_back(std::move(it->second));
        it = DocBrokers.erase(it);
    }
    if (count == DocBrokers.size())
        return removed;
    std::string list;
    std::size_t number = 0;
    for (const auto& entry : DocBrokers)
        list += "\nDocumentBroker #" + std::to_string(++number) + " [" + entry.first + ']';
    Log::trace("Have ", DocBrokers.size(), " DocBrokers after cleanup", list);
    return removed;
}

namespace
{
/// Under DocBrokersMutex: the broker of docKey's document, registered under that key or under
/// another name of the same file (a hard link); null when none.
std::shared_ptr<DocumentBroker> sameDocumentBroker(const std::string& docKey)
{
    // The exact key is tried first because it is a plain map lookup; the scan below compares
    // docKey with each registered key in turn. An entry without a broker does not end the search.
    if (const auto it = DocBrokers.find(docKey); it != DocBrokers.end() && it->second)
        return it->second;
    for (const auto& [key, docBroker] : DocBrokers)
    {
        if (docBroker && RequestDetails::isSameDocument(key, docKey))
        {
            Log::debug("DocBroker [", key, "] holds the file of docKey [", docKey, ']');
            return docBroker;
        }
    }
    return nullptr;
}

/// uri with the links on a local file's path resolved.
Poco::URI resolvedUri(const Poco::URI& uri)
{
    // An empty scheme counts as a local file. Other schemes have no path on this disk to resolve.
    if (!uri.getScheme().empty() && uri.getScheme() != "file")
        return uri;
    Poco::URI resolved(uri);
    // setPath decodes what it is given: the path goes in encoded, so that '%' in a name stays.
    std::string encoded;
    // A file really named "a%20b.odt" is encoded as "a%2520b.odt", which setPath turns back into
    // "a%20b.odt"; given unencoded, it would end up as "a b.odt".
    Poco::URI::encode(DocumentFile::resolvedPath(uri.getPath()), "", encoded);
    resolved.setPath(encoded);
    return resolved;
}
} // namespace

std::shared_ptr<DocumentBroker> findDocumentBroker(const std::string& docKey)
{
    // The mutex is not recursive: code that already holds it must call sameDocumentBroker instead.
    std::lock_guard<std::mutex> lock(DocBrokersMutex);
    return sameDocumentBroker(docKey);
}

std::pair<std::shared_ptr<DocumentBroker>, std::string>
findOrCreateDocBroker(DocumentBroker::ChildType type, const std::string& uri, const std::string& docKey,
                      const std::string& configId, const std::string& id, const Poco::URI& uriPublic,
                      uint32_t appDocId)
{
    Log::info("Find or create DocBroker for docKey [", docKey, "] for session [", id, "] on url [",
              FileUtil::logUri(uriPublic.toString()), "] with configid ", configId);
    // Declared before the lock, so the dropped brokers go after it is let go.
    std::vector<std::shared_ptr<DocumentBroker>> removed;
    std::lock_guard<std::mutex> lock(DocBrokersMutex);
    // The lock is kept from here to the insertion, so two sessions asking for the same file cannot
    // both create a broker. Pruning first keeps a finished broker from being found below.
    removed = MIRLWSD::cleanupDocBrokers();

    const std::string recycling = "error: cmd=load kind=recycling";
    if (ShutdownFlags::getShutdownRequestFlag())
    {
        Log::warn(shutdownFlagName(), " set. Not loading new session [", id, "] for docKey [", docKey, ']');
        return {nullptr, recycling};
    }

    std::shared_ptr<DocumentBroker> docBroker = sameDocumentBroker(docKey);
    if (docBroker)
    {
        Log::debug("Found DocumentBroker with docKey [", docKey, ']');
        // The session is turned away instead of getting a new broker, since two brokers would then
        // work on the same file.
        if (docBroker->isUnloadingUnrecoverably())
        {
            Log::warn("DocBroker [", docKey, "] is unloading. Rejecting client request to load session [", id, ']');
            return {nullptr, "error: cmd=load kind=docunloading"};
        }
    }
    else
        Log::debug("No DocumentBroker with docKey [", docKey, "] found. Creating new Child and Document");

    // Asked again because the flag can be raised by another thread without this mutex, while the
    // lookup runs. It also covers a broker that was found.
    if (ShutdownFlags::getShutdownRequestFlag())
    {
        Log::error(shutdownFlagName(), " set. Not loading new session [", id, "] for docKey [", docKey, ']');
        return {nullptr, recycling};
    }
    if (docBroker)
        return {docBroker, std::string()};

    // The limit is only reported: with MaxDocuments at 100, the 101st document is logged and still
    // opened.
    if (DocBrokers.size() + 1 > MIRLWSD::MaxDocuments)
        Log::warn("Maximum number of open documents of ", MIRLWSD::MaxDocuments,
                  " reached while loading new session [", id, "] for docKey [", docKey, ']');
    Log::debug("New DocumentBroker for docKey [", docKey, ']');
    // The kit opens and saves the file itself, not a link to it, which stays a link.
    docBroker = DocumentBroker::create(type, uri, resolvedUri(uriPublic), docKey, configId, appDocId);
    docBroker->getLoadStamps().stamp("docBrokerCreated");
    // An entry without a broker counts as absent: the new broker takes its place.
    DocBrokers[docKey] = docBroker;
    Log::trace("Have ", DocBrokers.size(), " DocBrokers after inserting [", docKey, ']');
    return {docBroker, std::string()};
}
