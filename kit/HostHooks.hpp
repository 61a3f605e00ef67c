#pragma once
// Where the kit meets its neighbours in the process without linking them:
// the desktop host's "open the next queued file" post, the server's registry
// of document brokers and the host folder of the kit's document files. Each
// owner sets its hook once at start-up; until then the kit goes on without
// it. Any thread.

#include <functional>
#include <memory>
#include <string>

class DocumentBroker;

/// Tells the host that the next file queued from its command line may open: the kit
/// calls it after each load, whether the document loaded or not.
void postOpenNextQueuedFile();
void setOpenNextQueuedFileHook(std::function<void()> hook);

/// Looks a broker up by document key under the server's registry mutex.
using DocBrokerLookup = std::function<std::weak_ptr<DocumentBroker>(const std::string& docKey)>;

/// The broker of docKey; empty when it is unknown or no lookup is set.
std::weak_ptr<DocumentBroker> findDocBroker(const std::string& docKey);
void setDocBrokerLookup(DocBrokerLookup lookup);

/// The host folder behind the kit path "/tmp/user/docs/", ending in '/': a
/// directory of this user with mode 0700. Unless set, a private folder made
/// with mkdtemp under the system temporary directory on first use.
std::string getJailDocRoot();
/// Makes folder the jail document root, creating it (0700) when missing and
/// taking group and other access away; false, the root unchanged, when folder
/// is a symlink, no directory or not this user's. A temporary root it replaces
/// is removed.
bool setJailDocRoot(const std::string& folder);
/// Forgets the jail document root, removing it when it is the temporary
/// folder of getJailDocRoot: the run that used it has ended.
void releaseJailDocRoot();
