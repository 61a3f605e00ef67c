#include "windows/nimb/HostCallbacks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/Util.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/Kit.hpp"
#include "platform/win32/Clipboard.hpp"
#include "platform/win32/Shell.hpp"
#include "platform/win32/Utf16.hpp"
#include "windows/nimb/FileDialogs.hpp"
#include "windows/nimb/test/HostWindowFixture.hpp"
#include "windows/nimb/test/SharedTestOffice.hpp"

using namespace Platform;

TEST(HostCallbacks, KitHandsTheCoreEveryHostCallback)
{
    oleInitialize(nullptr);
    resetFileDialogs();
    resetShell();
    resetClipboard();
    TestOffice& office = sharedTestOffice();
    // The office is shared, so calls recorded before this point would otherwise join the list
    // compared below.
    office.testing->clearCalls();
    HostWindowFixture main;

    KitHostServices services;
    connectHostCallbacks(services);
    ASSERT_TRUE(services.installCallbacks);
    services.installCallbacks(*office.office);
    std::vector<std::string> installed;
    for (const CoreCall& call : office.testing->calls())
        installed.push_back(call.name);
    const std::vector<std::string> expected{ "setSaveAsDialogCallback", "setShowInFolderCallback",
                                             "setClipboardCallbacks", "setFileDialogCallback" };
    EXPECT_EQ(installed, expected);

    // The core's own requests now reach the host's dialogs and shell.
    TempDirectory folder;
    const std::string file = folder.write("a.odt", "x");
    // The one scripted answer is for the save-as request; no script is pushed for the open request
    // further down, whose answer is then "(null)".
    pushFileDialogScript(FileDialogScript{ { Util::utf8ToWide(folder / "b.odt") }, "", 0 });
    EXPECT_EQ(office.testing->requestSaveAsDialog(fileUriOfPath(file)), fileUriOfPath(folder / "b.odt"));
    office.testing->requestShowInFolder(fileUriOfPath(file));
    ASSERT_EQ(foldersShown().size(), 1u);
    EXPECT_EQ(nativePath(foldersShown()[0]), file);

    EXPECT_NE(office.testing->requestFileOpenDialog("Open", { { "Text", "*.odt" } }), 0);
    // The answer may come after the request returns, so this polls for about two seconds (1000
    // times 2 ms); without one, the comparison below fails on an empty list.
    for (int i = 0; i < 1000 && office.testing->fileOpenAnswers().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(office.testing->fileOpenAnswers(), std::vector<std::string>{ "(null)" });
    resetFileDialogs();
    resetShell();
}
