#pragma once
// The desktop host's entry: wWinMain is the body of the UI thread "main". It settles
// the process-wide values below, starts "app", opens the first window and runs the
// message loop. The values are written on "main" before "app" starts and only read
// afterwards, except the open queue and the recent files, which stay on "main".

#include <deque>
#include <string>

#include "common/RecentFiles.hpp"
#include "platform/win32/Types.hpp"
#include "windows/nimb/DocumentRequest.hpp"

extern Platform::HINSTANCE gInstance;
extern int gShowCommand;
/// The program file's path, its folder (up to and including the last separator) and that folder's file URI.
extern std::string gProgramPath;
extern std::string gProgramFolder;
extern std::string gProgramFolderUri;
/// "Tarnwick Office Preview": captions and the data folder's name.
extern std::u16string gProductName;
extern std::u16string gAppUserModelId;
/// The monitor holding (0, 0).
extern Platform::HMONITOR gPrimaryMonitor;
/// Set from NIMB_TEST_DOCUMENTS_DIR; empty otherwise.
extern std::u16string gDocumentsFolderOverride;
/// Decimal digits from NIMB_TEST_REMOTE_DEBUGGING_PORT; empty otherwise.
extern std::u16string gRemoteDebuggingPort;
/// Locale name, "en-US" until start-up settles it.
extern std::string gUiLanguage;
/// Documents to open, one per WM_APP_OPEN_NEXT_FILE; "main" only.
extern std::deque<DocumentRequest> gFilesToOpen;
extern RecentFiles gRecentFiles;

/// Sets every variable that the kit and the server write for the office core. The program's
/// main calls it before its first thread and then ends start-up (ProcessEnvironment::endStartUp):
/// other threads read the environment without the program's lock, so its table keeps its shape.
void setProgramEnvironment();

/// The program's entry; the command line is read from the run time's wide argument vector.
int wWinMain(Platform::HINSTANCE instance, Platform::HINSTANCE previous, char16_t* commandLine, int showCommand);
