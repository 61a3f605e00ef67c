#pragma once
// Stand-in for the base64 conversions of the crypto API. Both follow the two-call
// form: a null output asks for the size. Any thread.

#include "platform/win32/Types.hpp"

namespace Platform
{
constexpr DWORD CRYPT_STRING_BASE64 = 0x00000001;
constexpr DWORD CRYPT_STRING_NOCRLF = 0x40000000;

/// Base64 text of the bytes (with CRYPT_STRING_NOCRLF on one line, else in lines of 64
/// characters ended by CR LF). size: characters; the NUL is counted when asking for
/// the size, not after writing.
BOOL cryptBinaryToString(const std::uint8_t* bytes, DWORD length, DWORD flags, char* text, DWORD* size);

/// The bytes of base64 text (line breaks and blanks skipped); FALSE for other
/// characters or a bad length. length 0: up to the NUL.
BOOL cryptStringToBinary(const char* text, DWORD length, DWORD flags, std::uint8_t* bytes, DWORD* size,
                         DWORD* skipped, DWORD* usedFlags);
} // namespace Platform
