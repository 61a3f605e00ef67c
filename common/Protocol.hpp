#pragma once
// Protocol: readers of name=value words, the client error line, version
// numbers and the log form of messages (with secrets redacted). Pure
// functions without state, callable from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

class StringVector;

namespace Protocol
{
/// token is name=value: out = value (possibly empty).
bool getTokenString(std::string_view token, std::string_view name, std::string& out);
/// The first token of tokens that is name=value.
bool getTokenString(const StringVector& tokens, std::string_view name, std::string& out);
/// token is name=number (signed 32-bit, trailing text ignored).
bool getTokenInteger(std::string_view token, std::string_view name, int& out);
/// token is name=number read as strtoull does (sign, saturation, trailing text ignored).
bool getTokenUInt64(std::string_view token, std::string_view name, uint64_t& out);
/// As getTokenUInt64 with a 32-bit result ('-' negates modulo 2^32).
bool getTokenUInt32(std::string_view token, std::string_view name, uint32_t& out);
/// name=value anywhere in message, at its start or after a blank.
bool getTokenStringFromMessage(std::string_view message, std::string_view name, std::string& out);

/// "error: cmd=<command> kind=<kind>[ errordetail=<URI-encoded detail>]".
std::string makeErrorMessage(std::string_view command, std::string_view kind, std::string_view detail = {});

/// "major.minor-patch" -> {major, minor, patch}; {-1, -1, ""} for empty text.
/// Throws std::invalid_argument or std::out_of_range ("stoi") for a bad number.
std::tuple<int, int, std::string> parseVersion(const std::string& version);

/// The message as log lines show it: first line, at most 500 bytes, with
/// "..." when cut, and secret values redacted.
std::string abbreviateMessage(const char* message, std::size_t length);
inline std::string abbreviateMessage(std::string_view message)
{
    return abbreviateMessage(message.data(), message.size());
}

/// True for names whose values are secrets (passwords, tokens, keys).
bool isSecretName(std::string_view name);
/// The text with the values of password=, access_token= and access_header=
/// (also URI-encoded), of the private-data load options, the token of
/// "resetaccesstoken", the key of "clipboardkey:", the Tag of clipboard URLs
/// and of secret-named JSON string members replaced by "***".
std::string redactSecrets(std::string_view text);

/// Whether a dispatch command (".uno:" name, its arguments after '?' ignored,
/// any case) changes what every view holds whatever the asking view may do:
/// undo and redo take back or redo anybody's work, a structure transform
/// rewrites slides, closing ends the document. Refused to a view that may
/// only read.
bool isUnoRefusedToReaders(std::string_view command);
} // namespace Protocol
