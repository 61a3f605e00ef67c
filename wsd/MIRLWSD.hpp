#pragma once
// The in-process document server as an application object. The desktop host
// creates one on its "app" thread and runs it there with the argument
// "mobile". Everything the server shares lives in the process-wide statics
// below, so that the rest of the server reaches it without a pointer; start-up
// writes them on "app" before any server thread exists, later they are read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Util/ServerApplication.h>

#include "wsd/UnitWSDInterface.hpp"

class ChildProcess;
class DocumentBroker;
class MIRLWSDServer;
class PrisonPoll;
class TerminatingPoll;
class TraceFileWriter;

class MIRLWSD : public Poco::Util::ServerApplication, public UnitWSDInterface
{
public:
    MIRLWSD();
    ~MIRLWSD() override;

    /// The jail root of this run: '<folder>/<pid>-<16 hex digits>/', absolute.
    static std::string ChildRoot;
    static std::string FileServerRoot;
    static std::string ServiceRoot;
    static std::string ServerName;
    /// Passed to every kit.
    static std::string UserInterface;
    /// The range of log levels that a client may choose.
    static std::string ClientLogLevelLeastVerbose;
    static std::string ClientLogLevelMostVerbose;
    static std::string ViewModeExtensions;
    static uint32_t MaxConnections;
    static uint32_t MaxDocuments;
    /// Counted by the client sessions on their brokers' threads.
    static std::atomic<uint32_t> NumConnections;
    /// Kits that have connected and wait for a broker.
    static std::vector<std::shared_ptr<ChildProcess>> NewChildren;
    /// Set by the main step when the sockets listen; the host connects tabs to ClientListenFD.
    static std::atomic<int> ClientListenFD;
    static std::atomic<int> PrisonerListenFD;
    /// Null unless tracing is enabled.
    static std::unique_ptr<TraceFileWriter> TraceWriter;
    static std::shared_ptr<TerminatingPoll> WebServerPoll;
    static std::shared_ptr<PrisonPoll> PrisonerPoll;
    static std::unique_ptr<MIRLWSDServer> Server;

    /// A path setting: its value, else its "[@default]", resolved against the
    /// program's folder when relative and marked "[@relative]". Throws
    /// Poco::NotFoundException when the key is missing.
    std::string resolveConfigPath(const std::string& key) const;

    /// key from the application's configuration, else key + "[@default]",
    /// else def; a configured value below minimum becomes minimum.
    template <typename T> static T getConfigValue(const std::string& key, T def, T minimum);

    static std::shared_ptr<TerminatingPoll> getWebServerPoll();

    /// Sets the variables that the office core reads, from config: tracked changes, the
    /// digits of complex text, the core's switches and an empty help URL. Start-up does not
    /// set them: other threads read the environment without the program's lock, so the
    /// program's main sets them before its first thread, from the built-in table (the
    /// server's configuration) with the overload without arguments.
    static void setCoreEnvironment(const Poco::Util::AbstractConfiguration& config);
    static void setCoreEnvironment();

    /// Drops the brokers that have finished and stops those that never
    /// loaded in time; the caller holds DocBrokersMutex. The dropped brokers are
    /// returned for the caller to release once it has let go of the lock: a
    /// broker's end joins its thread.
    [[nodiscard]] static std::vector<std::shared_ptr<DocumentBroker>> cleanupDocBrokers();

    std::string getJailRoot(int pid) override;

    /// Records a client message in the trace file when tracing is enabled.
    static void dumpIncomingTrace(const std::string& id, const std::string& sessionId, const std::string& data);

    /// Appends to the trace-event file; nothing while none is open (always, so far).
    static void writeTraceEventRecording(const char* data, std::size_t nbytes);

    /// Wakes the prisoner poll, whose wake-up prunes finished brokers.
    static void wakeupPrisonerPoll();

    /// The failure path: joins and drops the server's polls; returns returnValue.
    static int cleanup(int returnValue);

    static void initializeSSL();

protected:
    /// Start-up; a failure is written to standard error and the log, then rethrown.
    void initialize(Poco::Util::Application& self) override;
    /// The server takes no options: every argument is an ordinary one.
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;

    /// The run; ends the process at shutdown. An escaping exception is
    /// reported, cleaned up with 70 and rethrown. The arguments are not read.
    int main(const std::vector<std::string>& args) override;
    /// Sockets, threads, main loop and shutdown; never returns normally.
    virtual void innerMain();

private:
    void innerInitialize(Poco::Util::Application& self);
};

template <>
std::chrono::seconds MIRLWSD::getConfigValue<std::chrono::seconds>(const std::string& key, std::chrono::seconds def,
                                                                   std::chrono::seconds minimum);

/// The registry of open documents by document key; every user holds DocBrokersMutex.
extern std::map<std::string, std::shared_ptr<DocumentBroker>> DocBrokers;
/// Guards DocBrokers. A broker's own locks (its child and close reason) may be
/// taken under it, never the other way; no broker is joined, waited for or
/// released under it.
extern std::mutex DocBrokersMutex;

/// The registered broker of docKey's document: under that key, or under another name of
/// the same file (a hard link); null when none. Takes DocBrokersMutex.
std::shared_ptr<DocumentBroker> findDocumentBroker(const std::string& docKey);
