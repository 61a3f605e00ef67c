#include "windows/nimb/WindowsAndTabs.hpp"

#include "common/Util.hpp"
#include "windows/nimb/HostWindows.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/DocumentRequest.hpp"
#include "windows/nimb/WindowProcedures.hpp"

void insertDroppedFile(Platform::HWND, Platform::HDROP drop, Platform::POINT)
{
    // Until the document pages take inserted files, every dropped file opens as a document.
    for (const std::u16string& path : getDroppedFiles(drop))
    {
        const std::string utf8 = Util::wideToUtf8(path);
        gFilesToOpen.push_back(documentRequestForPath(utf8));
    }
    if (!gFilesToOpen.empty())
        postOpenNextQueuedFileMessage();
}
