#pragma once
// Where the kit meets its neighbours in the process without linking them:
// the desktop host's "open the next queued file" post, the server's registry
// of document brokers and its jail document root. Each owner sets its hook
// once at start-up; until then the kit goes on without it. Any thread.

#include <functional>
#include <memory>
#include <string>

class DocumentBroker;

/// Tells the host that the next file queued from its command line may open.
void postOpenNextQueuedFile();
void setOpenNextQueuedFileHook(std::function<void()> hook);

/// Looks a broker up by document key under the server's registry mutex.
using DocBrokerLookup = std::function<std::weak_ptr<DocumentBroker>(const std::string& docKey)>;

/// The broker of docKey; empty when it is unknown or no lookup is set.
std::weak_ptr<DocumentBroker> findDocBroker(const std::string& docKey);
void setDocBrokerLookup(DocBrokerLookup lookup);

/// Where the kit sessions place files for the office core; the server sets it
/// at start-up, inside its jail root. Ends with '/'.
void setJailDocRoot(const std::string& root);
std::string getJailDocRoot();
