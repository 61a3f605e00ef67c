/*
 * Checks the COM layer from identifiers and reference counts up to streams, file dialogs, drag and
 * drop and marshalling. Small classes defined here implement the interfaces, and the tests compare
 * counts of live objects and memory blocks from before and after a scope to prove that each
 * reference was given back. COM is initialised per thread, so tests that depend on its state run
 * in a thread of their own. File dialogs show no window: scripts queued beforehand decide their
 * results, and records tell what the caller set.
 */
#include <gtest/gtest.h>

#include "platform/win32/ComObject.hpp"
#include "platform/win32/DragDrop.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/FileDialog.hpp"
#include "platform/win32/FileStream.hpp"
#include "platform/win32/FtmBase.hpp"
#include "platform/win32/GlobalMemory.hpp"
#include "platform/win32/Utf16.hpp"
#include "platform/win32/test/ScratchDir.hpp"
#include "platform/win32/test/WindowTestSupport.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

using namespace Platform;

namespace
{
// The static iid is what identifies an interface in a query, so each one needs its own value;
// IOther's differs in the last digit alone.
struct IAnswer : IUnknown
{
    static constexpr IID iid = guid("6a0f8a7e-3b1d-4c55-9e1a-1b2c3d4e5f60");
    virtual HRESULT Invoke(int value, int* out) = 0;
};

struct IOther : IUnknown
{
    static constexpr IID iid = guid("6a0f8a7e-3b1d-4c55-9e1a-1b2c3d4e5f61");
};

// One object behind two interfaces, which lets a test go from one to the other and back to
// IUnknown.
class Both : public RuntimeClass<IAnswer, IOther>
{
public:
    HRESULT Invoke(int value, int* out) override
    {
        *out = value;
        return S_OK;
    }
};

// Widens byte by byte, which is right for ASCII text only; a UTF-8 sequence would become several
// wrong characters.
std::u16string u16(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}
} // namespace

TEST(Com, GuidTextRoundTrip)
{
    constexpr GUID g = guid("5a1c7e20-93b4-4d6f-8e21-0c4b9f7a3d18");
    EXPECT_EQ(guidToString(g), "{5A1C7E20-93B4-4D6F-8E21-0C4B9F7A3D18}");
    // A Win32 code goes into the low 16 bits under 0x8007: ERROR_CANCELLED is 1223, or 0x4C7,
    // which gives 0x800704C7.
    EXPECT_EQ(hresultFromWin32(ERROR_CANCELLED), static_cast<HRESULT>(0x800704C7));
    EXPECT_TRUE(failed(E_FAIL));
    // S_FALSE is 1, and success is any value that is not negative, so comparing with S_OK alone
    // would miss it.
    EXPECT_TRUE(succeeded(S_FALSE));
}

TEST(Com, ReferenceCountingAndInterfaces)
{
    const std::size_t before = liveComObjects();
    {
        ComPtr<Both> both = Make<Both>();
        EXPECT_EQ(liveComObjects(), before + 1);
        ComPtr<IAnswer> answer = both;
        ComPtr<IOther> other;
        ASSERT_EQ(answer.As(&other), S_OK);
        ComPtr<IUnknown> unknown;
        ASSERT_EQ(other.As(&unknown), S_OK);
        ComPtr<IStream> stream;
        // A query for an interface the class lacks leaves the pointer empty and adds no reference.
        EXPECT_EQ(answer.As(&stream), E_NOINTERFACE);
        EXPECT_FALSE(stream);
        // The pointers both, answer, other and unknown hold one reference each, so this one is the
        // fifth. It has no ComPtr to give it back, hence the Release by hand.
        EXPECT_EQ(both->AddRef(), 5u);
        both->Release();
    }
    EXPECT_EQ(liveComObjects(), before);
}

TEST(Com, CallbackRunsItsFunction)
{
    int captured = 3;
    // The lambda owns a copy of captured, so the call gives 7 * 3 = 21, and its HRESULT comes back
    // unchanged.
    ComPtr<IAnswer> handler = Callback<IAnswer>([captured](int value, int* out) -> HRESULT {
        *out = value * captured;
        return S_FALSE;
    });
    int out = 0;
    EXPECT_EQ(handler->Invoke(7, &out), S_FALSE);
    EXPECT_EQ(out, 21);
}

TEST(Com, InitialisationPerThread)
{
    // A new thread starts without COM, whatever other tests did on theirs.
    std::thread([] {
        void* object = nullptr;
        EXPECT_EQ(coCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IFileOpenDialog::iid,
                                   &object),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(coInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE), S_OK);
        // Repeating the same model succeeds, but S_FALSE tells that the thread was initialised
        // already. Asking for the other model is an error and changes nothing, as oleInitialize
        // then shows.
        EXPECT_EQ(coInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        EXPECT_EQ(coInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(oleInitialize(nullptr), S_OK);
        EXPECT_EQ(coCreateInstance(GUID{}, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, &object),
                  REGDB_E_CLASSNOTREG);
        failCall("OleInitialize");
        EXPECT_TRUE(failed(oleInitialize(nullptr)));
    }).join();
}

TEST(Com, TaskMemoryIsCounted)
{
    const std::size_t before = liveTaskMemoryBlocks();
    char16_t* text = taskMemoryString(u"abc");
    EXPECT_EQ(std::u16string(text), u"abc");
    EXPECT_EQ(liveTaskMemoryBlocks(), before + 1);
    coTaskMemFree(text);
    // Freeing null is allowed and must not lower the count.
    coTaskMemFree(nullptr);
    EXPECT_EQ(liveTaskMemoryBlocks(), before);
}

TEST(Com, FileStreamReadsSeeksAndStats)
{
    ScratchDir dir;
    const auto file = dir.path / "media.bin";
    // The temporary stream closes at the end of the statement, so the ten bytes are in the file
    // before it is opened again.
    std::ofstream(file) << "0123456789";
    ComPtr<IStream> stream;
    ASSERT_EQ(shCreateStreamOnFileEx(u16(file.string()).c_str(), STGM_READ | STGM_SHARE_DENY_NONE,
                                     FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, &stream),
              S_OK);
    std::uint64_t at = 0;
    // Three back from the end of ten bytes is position 7.
    ASSERT_EQ(stream->Seek(-3, STREAM_SEEK_END, &at), S_OK);
    EXPECT_EQ(at, 7u);
    char buffer[8] = {};
    ULONG read = 0;
    // Only 3 of the 8 bytes asked for are left. A short read reports S_FALSE, still a success, and
    // the count tells how much of the buffer is valid.
    EXPECT_EQ(stream->Read(buffer, 8, &read), S_FALSE);
    EXPECT_EQ(std::string(buffer, read), "789");
    // The origins are 0 to 2, so 7 is refused.
    EXPECT_EQ(stream->Seek(0, 7, nullptr), STG_E_INVALIDFUNCTION);
    STATSTG stat;
    EXPECT_EQ(stream->Stat(nullptr, STATFLAG_NONAME), STG_E_INVALIDPOINTER);
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(stat.cbSize, 10u);
    EXPECT_EQ(stat.type, STGTY_STREAM);
    // STATFLAG_DEFAULT includes the name, without its directory, in task memory that the caller
    // has to free.
    EXPECT_EQ(std::u16string(stat.pwcsName), u"media.bin");
    coTaskMemFree(stat.pwcsName);
    EXPECT_EQ(stream->Write("x", 1, nullptr), STG_E_ACCESSDENIED);
    ComPtr<IStream> missing;
    EXPECT_EQ(shCreateStreamOnFileEx(u16((dir.path / "none").string()).c_str(), STGM_READ, 0, FALSE, nullptr,
                                     &missing),
              hresultFromWin32(ERROR_FILE_NOT_FOUND));
    // The path exists but is a directory, so the error is denied access and not a missing file.
    EXPECT_EQ(shCreateStreamOnFileEx(u16(dir.path.string()).c_str(), STGM_READ, 0, FALSE, nullptr, &missing),
              hresultFromWin32(ERROR_ACCESS_DENIED));
}

TEST(Com, FileDialogsFollowTheirScript)
{
    ScratchDir dir;
    std::thread([&] {
        coInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        resetFileDialogs();
        // Each dialog created takes the next script. The first returns two files and starts with
        // the given options, the second has no files and so counts as cancelled, and the third
        // fails in the method it names.
        pushFileDialogScript(FileDialogScript{{u"/docs/a.odt", u"/docs/b.odt"}, "", FOS_DONTADDTORECENT});
        pushFileDialogScript(FileDialogScript{});
        pushFileDialogScript(FileDialogScript{{u"/x"}, "SetDefaultExtension"});

        ComPtr<IFileOpenDialog> open;
        ASSERT_EQ(coCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IFileOpenDialog::iid,
                                   &open),
                  S_OK);
        DWORD options = 0;
        open->GetOptions(&options);
        EXPECT_EQ(options, FOS_DONTADDTORECENT);
        // Changes the options it read instead of setting new ones, so that other preset flags
        // would survive.
        open->SetOptions((options | FOS_ALLOWMULTISELECT) & ~FOS_DONTADDTORECENT);
        const COMDLG_FILTERSPEC filters[] = {{u"Text", u"*.odt"}};
        open->SetFileTypes(1, filters);
        open->SetTitle(u"Open");
        ASSERT_EQ(open->Show(nullptr), S_OK);
        ComPtr<IShellItemArray> items;
        ASSERT_EQ(open->GetResults(&items), S_OK);
        DWORD count = 0;
        items->GetCount(&count);
        ASSERT_EQ(count, 2u);
        ComPtr<IShellItem> item;
        // Items count from 0, so this is the second file.
        items->GetItemAt(1, &item);
        char16_t* name = nullptr;
        ASSERT_EQ(item->GetDisplayName(SIGDN_FILESYSPATH, &name), S_OK);
        EXPECT_EQ(std::u16string(name), u"/docs/b.odt");
        coTaskMemFree(name);

        ComPtr<IFileSaveDialog> save;
        coCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IFileSaveDialog::iid,
                         &save);
        ComPtr<IShellItem> folder;
        ASSERT_EQ(shCreateItemFromParsingName(u16(dir.path.string()).c_str(), nullptr, IShellItem::iid,
                                              &folder),
                  S_OK);
        save->SetFolder(folder.Get());
        save->SetFileName(u"report.docx");
        // Cancelling arrives as a failed HRESULT, so callers have to tell it from real errors.
        EXPECT_EQ(save->Show(nullptr), hresultFromWin32(ERROR_CANCELLED));

        ComPtr<IFileSaveDialog> failing;
        coCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IFileSaveDialog::iid,
                         &failing);
        EXPECT_EQ(failing->SetDefaultExtension(u"docx"), E_FAIL);

        const auto records = fileDialogRecords();
        ASSERT_EQ(records.size(), 3u);
        // Records stand in the order the dialogs were created and hold the options last set, here
        // without the preset flag that was cleared.
        EXPECT_EQ(records[0].options, FOS_ALLOWMULTISELECT);
        EXPECT_EQ(records[0].filters[0].second, u"*.odt");
        EXPECT_EQ(records[0].title, u"Open");
        EXPECT_TRUE(records[1].save);
        EXPECT_EQ(records[1].fileName, u"report.docx");
        EXPECT_EQ(records[1].folder, u16(dir.path.string()));
        coUninitialize();
    }).join();
    EXPECT_NE(shCreateItemFromParsingName(u"\\no\\such\\folder", nullptr, IShellItem::iid, nullptr), S_OK);
}

constexpr std::uint16_t CF_HDROP_FOR_TEST = 15;

TEST(Com, DropTargetRegistrationHoldsAReference)
{
    struct Target : RuntimeClass<IDropTarget>
    {
        // The target decides by format: it offers a copy if the data holds a file list and refuses
        // anything else.
        HRESULT DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) override
        {
            FORMATETC format{CF_HDROP_FOR_TEST};
            *effect = data->QueryGetData(&format) == S_OK ? DROPEFFECT_COPY : DROPEFFECT_NONE;
            return S_OK;
        }
        HRESULT DragOver(DWORD, POINTL, DWORD*) override { return S_OK; }
        HRESULT DragLeave() override { return S_OK; }
        HRESULT Drop(IDataObject* data, DWORD, POINTL, DWORD*) override
        {
            FORMATETC format{CF_HDROP_FOR_TEST};
            STGMEDIUM medium;
            if (data->GetData(&format, &medium) == S_OK)
            {
                // The block behind the medium is the drop handle itself, and index 0xFFFFFFFF asks
                // it for the number of files. The medium has to be released afterwards, or the
                // block count at the end would not return to its start.
                dropped = dragQueryFile(reinterpret_cast<HDROP>(medium.hGlobal), 0xFFFFFFFF, nullptr, 0);
                releaseStgMedium(&medium);
            }
            return S_OK;
        }
        UINT dropped = 0;
    };
    const std::size_t objects = liveComObjects();
    const std::size_t blocks = liveGlobalBlocks();
    HWND hwnd = WindowTestSupport::makeWindow(WindowTestSupport::recordingClass());
    {
        ComPtr<Target> target = Make<Target>();
        ASSERT_EQ(registerDragDrop(hwnd, target.Get()), S_OK);
        // A window has one target at a time, and the refused call must not keep a reference, which
        // the count after the scope would show.
        EXPECT_EQ(registerDragDrop(hwnd, target.Get()), DRAGDROP_E_ALREADYREGISTERED);
        ComPtr<IDropTarget> registered = dropTargetOf(hwnd);
        ComPtr<IDataObject> data = makeFileDataObject({u"/a.odt", u"/b.odt"});
        DWORD effect = 0;
        registered->DragEnter(data.Get(), 0, POINTL{}, &effect);
        EXPECT_EQ(effect, DROPEFFECT_COPY);
        registered->Drop(data.Get(), 0, POINTL{}, &effect);
        EXPECT_EQ(target->dropped, 2u);
    }
    EXPECT_EQ(liveComObjects(), objects + 1); // the registration keeps the target
    // Destroying the window ends the registration and its reference, so revoking afterwards finds
    // nothing.
    destroyWindow(hwnd);
    EXPECT_EQ(liveComObjects(), objects);
    EXPECT_EQ(liveGlobalBlocks(), blocks);
    EXPECT_EQ(revokeDragDrop(hwnd), DRAGDROP_E_NOTREGISTERED);
}

TEST(Com, FtmBaseAnswersMarshalAndAgile)
{
    struct Agile : RuntimeClass<IAnswer, FtmBase>
    {
        HRESULT Invoke(int, int*) override { return S_OK; }
    };
    const std::size_t before = liveComObjects();
    {
        ComPtr<IAnswer> object = Make<Agile>();
        ComPtr<IMarshal> marshal;
        ComPtr<IAgileObject> agile;
        EXPECT_EQ(object.As(&marshal), S_OK);
        EXPECT_EQ(object.As(&agile), S_OK);
        EXPECT_EQ(marshal->DisconnectObject(0), E_NOTIMPL);
        // Makes the marshaler fail for the second object. That object still answers IMarshal, and
        // the failure shows only when a method is called: E_OUTOFMEMORY in place of the E_NOTIMPL
        // above.
        failCall("CoCreateFreeThreadedMarshaler");
        ComPtr<IAnswer> without = Make<Agile>();
        ComPtr<IMarshal> failing;
        ASSERT_EQ(without.As(&failing), S_OK);
        EXPECT_EQ(failing->DisconnectObject(0), E_OUTOFMEMORY);
    }
    EXPECT_EQ(liveComObjects(), before);
}
