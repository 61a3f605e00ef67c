#pragma once
// The document server's thread "app" inside the desktop program: its body, its start
// from "main" during start-up, the host's stop when the last window goes, and the
// fatal-error box. The thread object is "main"'s; the server object lives on "app".

#include <functional>
#include <string>
#include <thread>

class MIRLWSD;

/// Joinable from start-up until the shutdown joins it.
extern std::thread gServerThread;
/// The server object while "app" runs it; written by "app" only.
extern MIRLWSD* gServer;

/// The body of "app": names the thread and runs the server with the argument "mobile".
void serverThreadMain();

/// Starts gServerThread with serverThreadMain; a thread that cannot start ends the process.
void startServerThread();

/// Test seam: what "app" runs after naming itself instead of the server (empty: the server).
void setServerThreadBody(std::function<void()> body);

/// Requests the server's shutdown and joins "app", serving messages sent to the
/// caller meanwhile (a shutdown that renders the clipboard sends to "main"). The
/// server normally ends the process first; should it return, the message loop ends.
void stopServerAndWait();

/// Shows the UTF-8 message in a box "ERROR" owned by the hidden owner window, then
/// aborts: for failures after which the host cannot go on.
[[noreturn]] void fatalError(const std::string& message);
