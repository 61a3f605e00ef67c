#include "platform/host/XWindowProcess.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

// Xlib's request macros: the extension has no client library here. Last, as they define min and max.
#include <X11/Xlibint.h>
#include <X11/extensions/XResproto.h>
#undef min
#undef max

namespace Host
{
namespace
{
/// The kind of client id asked for: the process id (its bit in the request's mask).
constexpr CARD32 ProcessIdMask = 1u << 1;

/// The extension's major opcode when the server has X-Resource 1.2 or later, else 0.
int resourceOpcode(Display* dpy)
{
    int opcode = 0;
    int firstEvent = 0;
    int firstError = 0;
    if (!XQueryExtension(dpy, XRES_NAME, &opcode, &firstEvent, &firstError))
        return 0;
    LockDisplay(dpy);
    xXResQueryVersionReq* request;
    GetReq(XResQueryVersion, request);
    request->reqType = static_cast<CARD8>(opcode);
    request->XResReqType = X_XResQueryVersion;
    request->client_major = 1;
    request->client_minor = 2;
    xXResQueryVersionReply reply{};
    const bool answered = _XReply(dpy, reinterpret_cast<xReply*>(&reply), 0, xTrue);
    UnlockDisplay(dpy);
    SyncHandle();
    const bool recent = answered && (reply.server_major > 1 || (reply.server_major == 1 && reply.server_minor >= 2));
    return recent ? opcode : 0;
}
} // namespace

// Xlib's request macros name the display "dpy".
std::optional<pid_t> processOfWindow(Display* dpy, Window window)
{
    // Asked once per display: the server's extensions do not change.
    static thread_local Display* askedOf = nullptr;
    static thread_local int opcode = 0;
    if (askedOf != dpy)
    {
        opcode = resourceOpcode(dpy);
        askedOf = dpy;
    }
    if (!opcode)
        return std::nullopt;
    LockDisplay(dpy);
    xXResQueryClientIdsReq* request;
    GetReqExtra(XResQueryClientIds, sz_xXResClientIdSpec, request);
    request->reqType = static_cast<CARD8>(opcode);
    request->XResReqType = X_XResQueryClientIds;
    request->numSpecs = 1;
    const xXResClientIdSpec spec{static_cast<CARD32>(window), ProcessIdMask};
    std::memcpy(request + 1, &spec, sz_xXResClientIdSpec);
    xXResQueryClientIdsReply reply{};
    std::optional<pid_t> process;
    if (_XReply(dpy, reinterpret_cast<xReply*>(&reply), 0, xFalse))
    {
        std::vector<CARD32> words(reply.length);
        if (!words.empty())
            _XRead(dpy, reinterpret_cast<char*>(words.data()), static_cast<long>(words.size() * 4));
        // Each value: what it asks for (client, mask), its length in bytes, then the value in words.
        for (std::size_t at = 0, left = reply.numIds; left > 0 && at + 3 <= words.size(); --left)
        {
            const CARD32 mask = words[at + 1];
            const std::size_t length = (std::size_t{words[at + 2]} + 3) / 4;
            if (at + 3 + length > words.size())
                break;
            if (mask == ProcessIdMask && words[at + 2] == 4)
                process = static_cast<pid_t>(words[at + 3]);
            at += 3 + length;
        }
    }
    UnlockDisplay(dpy);
    SyncHandle();
    return process;
}
} // namespace Host
