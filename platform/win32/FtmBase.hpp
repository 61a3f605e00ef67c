/*
 * Gives a class IMarshal by delegation: the constructor obtains a marshaler and stores its
 * IMarshal face, and each method passes its arguments on unchanged. Whether that pointer was
 * obtained is decided once, at construction, and every later call tests it.
 */
#pragma once
// A base for objects that any thread may call: listed among a RuntimeClass's
// interfaces, it answers IMarshal by forwarding to the free-threaded marshaler it
// creates at construction (E_OUTOFMEMORY from each call when that failed) and answers
// IAgileObject.

#include "platform/win32/FileStream.hpp"

namespace Platform
{
class FtmBase : public IMarshal
{
public:
    static constexpr IID iid = IMarshal::iid;
    using BaseInterface = IAgileObject;

    // The marshaler is created without an outer object, so it keeps its own reference count. A
    // failure does not escape the constructor; it leaves the pointer empty.
    FtmBase()
    {
        IUnknown* created = nullptr;
        if (succeeded(coCreateFreeThreadedMarshaler(nullptr, &created)) && created)
        {
            // Stays null if the query fails, which leaves the marshaler empty as well.
            void* face = nullptr;
            created->QueryInterface(IMarshal::iid, &face);
            // Attach takes over the reference that QueryInterface added; assigning the pointer
            // instead would add a second one and leak it.
            marshaler.Attach(static_cast<IMarshal*>(face));
            // Drops the creation reference, so the stored face alone keeps the marshaler alive.
            created->Release();
        }
    }

    HRESULT GetUnmarshalClass(REFIID riid, void* object, DWORD context, void* reserved, DWORD flags,
                              CLSID* clsid) override
    {
        return marshaler ? marshaler->GetUnmarshalClass(riid, object, context, reserved, flags, clsid) : E_OUTOFMEMORY;
    }
    HRESULT GetMarshalSizeMax(REFIID riid, void* object, DWORD context, void* reserved, DWORD flags,
                              ULONG* size) override
    {
        return marshaler ? marshaler->GetMarshalSizeMax(riid, object, context, reserved, flags, size) : E_OUTOFMEMORY;
    }
    HRESULT MarshalInterface(IStream* stream, REFIID riid, void* object, DWORD context, void* reserved,
                             DWORD flags) override
    {
        return marshaler ? marshaler->MarshalInterface(stream, riid, object, context, reserved, flags) : E_OUTOFMEMORY;
    }
    HRESULT UnmarshalInterface(IStream* stream, REFIID riid, void** object) override
    {
        return marshaler ? marshaler->UnmarshalInterface(stream, riid, object) : E_OUTOFMEMORY;
    }
    HRESULT ReleaseMarshalData(IStream* stream) override
    {
        return marshaler ? marshaler->ReleaseMarshalData(stream) : E_OUTOFMEMORY;
    }
    HRESULT DisconnectObject(DWORD reserved) override
    {
        return marshaler ? marshaler->DisconnectObject(reserved) : E_OUTOFMEMORY;
    }

private:
    // Set only in the constructor, so calls from several threads merely read it.
    ComPtr<IMarshal> marshaler;
};
} // namespace Platform
