/*
 * Wires the callbacks in two stages: at start-up the installer and the clipboard hook are stored,
 * and the installer later registers the dialog and clipboard callbacks on the office it is given.
 */
#include "windows/nimb/HostCallbacks.hpp"

#include "common/Process.hpp"
#include "kit/Kit.hpp"
#include "windows/nimb/ClipboardBridge.hpp"
#include "windows/nimb/FileDialogs.hpp"

void installHostCallbacks(TOKit& office)
{
    office.setSaveAsDialogCallback(saveAsDialogCallback);
    office.setShowInFolderCallback([](const char* uri) { showInFolderCallback(uri); });
    installClipboardCallbacks(office);
    installFileDialogCallback(office);
}

void connectHostCallbacks(KitHostServices& services)
{
    services.installCallbacks = installHostCallbacks;
    Util::setClipboardRenderHook(renderAllClipboardFormats);
}
