#pragma once
// The host name of the media URLs that client sessions hand out: it resolves
// nowhere, and the desktop host's document views answer every request to it
// with the embedded medium that the request names.

namespace MediaHost
{
inline constexpr const char* Name = "media.mirl.invalid";
} // namespace MediaHost
