/*
 * Reads name=value tokens out of protocol messages, builds error lines, splits version strings and
 * hides secrets in text. The token readers return false and leave their result untouched when
 * nothing fits. For redaction, redactSecrets runs several finders over the same unchanged text;
 * they add byte ranges (begin, one past the end) to one vector, which is then sorted and merged
 * while the result is built. abbreviateMessage shortens a message first and redacts what is left.
 * No mutable state is shared, so calls do not affect each other.
 */
#include "common/Protocol.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <vector>

#include <Poco/URI.h>

#include "common/StringVector.hpp"
#include "common/Util.hpp"

namespace Protocol
{
namespace
{
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/// The value after "name=" when token has that shape and at least minValue bytes of value.
bool valueOf(std::string_view token, std::string_view name, std::size_t minValue, std::string_view& value)
{
    // The size is tested first, so reading token[name.size()] stays in range. With name "id" and
    // minValue 1 a token needs 2 + 1 + 1 = 4 bytes: "id=7" passes, "id=" does not.
    if (token.size() < name.size() + 1 + minValue || token.substr(0, name.size()) != name
        || token[name.size()] != '=')
        return false;
    value = token.substr(name.size() + 1);
    return true;
}

// Decimal conversion with the rules of strtoull for the width of T.
template <typename T> bool readLikeStrtoul(std::string_view text, T& out)
{
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size() || !isDigit(text[i]))
        return false;
    constexpr T Max = std::numeric_limits<T>::max();
    T value = 0;
    bool overflow = false;
    for (; i < text.size() && isDigit(text[i]); ++i)
    {
        const T digit = static_cast<T>(text[i] - '0');
        // Tested before multiplying, since the product itself could wrap. For 32 bits, 429496729
        // followed by 5 passes because (4294967295 - 5) / 10 = 429496729, while a 6 gives
        // 429496728 and counts as overflow.
        if (overflow || value > (Max - digit) / 10)
            overflow = true;
        else
            value = static_cast<T>(value * 10 + digit);
    }
    // Too large a number gives the maximum whatever the sign; otherwise a minus wraps, so "-1"
    // becomes 4294967295 for 32 bits. Text after the digits is ignored.
    if (overflow)
        value = Max;
    else if (negative)
        value = static_cast<T>(T(0) - value);
    out = value;
    return true;
}

// Throws as std::stoi does for text that is no number or out of range; parseVersion lets both
// exceptions through to its caller.
int readVersionNumber(std::string_view text)
{
    std::size_t pos = 0;
    const auto [value, status] = Util::parseInt32(text, pos);
    if (status == Util::ParseOutOfRange)
        throw std::out_of_range("stoi");
    if (status > Util::ParseTrailing)
        throw std::invalid_argument("stoi");
    return value;
}

// ---- Redaction ----

using Range = std::pair<std::size_t, std::size_t>;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only the text, so lowerWord must be given in lower case: "%3d" then finds "%3D" too.
bool matchesAt(std::string_view text, std::size_t at, std::string_view lowerWord)
{
    if (at + lowerWord.size() > text.size())
        return false;
    for (std::size_t i = 0; i < lowerWord.size(); ++i)
        if (lowerAscii(text[at + i]) != lowerWord[i])
            return false;
    return true;
}

bool isNameChar(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Keeps a name from matching inside a longer one: in "my_password=" the '_' before it refuses the
// match. After "%26" the previous byte is the name character '6', so the encoded separators need
// their own test.
bool startsWord(std::string_view text, std::size_t at)
{
    if (at == 0 || !isNameChar(text[at - 1]))
        return true;
    // A query parameter inside a URI-encoded URL: "%26name%3D".
    return at >= 3 && (matchesAt(text, at - 3, "%26") || matchesAt(text, at - 3, "%3f") || matchesAt(text, at - 3, "%20"));
}

// Returns the offset of the first byte that ends the value, or the text's size. Quotes and the
// backslash end it so that a value inside a JSON string, plain or escaped, does not swallow what
// follows.
std::size_t endOfWordValue(std::string_view text, std::size_t at)
{
    for (; at < text.size(); ++at)
    {
        const char c = text[at];
        if (c == ' ' || c == '&' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '\\')
            break;
        // An encoded blank does not end the value: "Bearer%20<token>" is one secret.
        if (matchesAt(text, at, "%26"))
            break;
    }
    return at;
}

std::size_t endOfBlankSeparated(std::string_view text, std::size_t at)
{
    const std::size_t end = text.find_first_of(" \r\n", at);
    return end == std::string_view::npos ? text.size() : end;
}

// The new access token of "resetaccesstoken <token> [<expiry>]".
void findResetTokenSecrets(std::string_view text, std::vector<Range>& ranges)
{
    constexpr std::string_view Command = "resetaccesstoken ";
    for (std::size_t at = text.find(Command); at != std::string_view::npos; at = text.find(Command, at + 1))
    {
        if (!startsWord(text, at))
            continue;
        const std::size_t value = text.find_first_not_of(' ', at + Command.size());
        // Only blanks remain, so no later command can follow either.
        if (value == std::string_view::npos)
            return;
        const std::size_t end = endOfBlankSeparated(text, value);
        if (end > value)
            ranges.emplace_back(value, end);
    }
}

// The values of password=, access_token=, access_header= and of the load
// options that carry private data.
void findWordSecrets(std::string_view text, std::vector<Range>& ranges)
{
    static constexpr std::array<std::string_view, 7> Names{"password",          "passwordtomodify",
                                                           "access_token",      "access_header",
                                                           "serverprivateinfo", "signatureconfig",
                                                           "authorprivateinfo"};
    for (std::size_t at = 0; at < text.size(); ++at)
    {
        for (const std::string_view name : Names)
        {
            // "password" also matches the start of "passwordtomodify", but finds no '=' after it,
            // and the loop goes on to the longer name.
            if (!matchesAt(text, at, name) || !startsWord(text, at))
                continue;
            std::size_t value = at + name.size();
            if (value < text.size() && text[value] == '=')
                ++value;
            else if (matchesAt(text, value, "%3d"))
                value += 3;
            else
                continue;
            // Private information is encoded JSON whose '&' or quotes do not end it; nor do they end a
            // password, which may hold any of them: all of it goes, up to the end of its word.
            const std::size_t end = name == "authorprivateinfo" || name.starts_with("password")
                                        ? endOfBlankSeparated(text, value)
                                        : endOfWordValue(text, value);
            if (end > value)
                ranges.emplace_back(value, end);
            // Goes on behind the value. In "access_token=ab%26password=x" the first range is 13 to
            // 15; the scan continues after the '%' and finds the second name at 18, which
            // startsWord accepts because of the "%26" before it.
            at = end;
            break;
        }
    }
}

std::size_t skipBlanks(std::string_view text, std::size_t at)
{
    while (at < text.size() && isSpace(text[at]))
        ++at;
    return at;
}

// A view's clipboard keys: the key of a "clipboardkey:" message and the Tag of a
// clipboard URL, plain or URI-encoded.
void findClipboardKeySecrets(std::string_view text, std::vector<Range>& ranges)
{
    constexpr std::string_view Message = "clipboardkey:";
    for (std::size_t at = text.find(Message); at != std::string_view::npos; at = text.find(Message, at + 1))
    {
        if (!startsWord(text, at))
            continue;
        const std::size_t value = skipBlanks(text, at + Message.size());
        const std::size_t end = endOfBlankSeparated(text, value);
        if (end > value)
            ranges.emplace_back(value, end);
    }
    for (std::size_t at = 0; at < text.size(); ++at)
    {
        std::size_t query = 0;
        if (matchesAt(text, at, "clipboard?"))
            query = at + 10;
        else if (matchesAt(text, at, "clipboard%3f"))
            query = at + 12;
        else
            continue;
        std::size_t urlEnd = text.find_first_of(" \r\n\"'\\", query);
        if (urlEnd == std::string_view::npos)
            urlEnd = text.size();
        // In "clipboard?x=1&Tag=k9" the query starts at 10, "Tag=" is found at 14 and the key is
        // the range 18 to 20.
        for (std::size_t name = query; name < urlEnd; ++name)
        {
            std::size_t value = 0;
            if (matchesAt(text, name, "tag="))
                value = name + 4;
            else if (matchesAt(text, name, "tag%3d"))
                value = name + 6;
            if (value == 0 || !startsWord(text, name))
                continue;
            const std::size_t end = std::min(endOfWordValue(text, value), urlEnd);
            if (end > value)
                ranges.emplace_back(value, end);
            name = end;
        }
        at = urlEnd;
    }
}

// The next quote at or after 'at': '"' outside escapes, or the two bytes \" of
// JSON text that is itself inside a JSON string.
std::size_t findQuote(std::string_view text, std::size_t at, bool escapedQuotes)
{
    if (escapedQuotes)
        return text.find("\\\"", at);
    for (; at < text.size(); ++at)
    {
        // A backslash takes the next byte with it, so an escaped quote does not end the string.
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '"')
            return at;
    }
    return std::string_view::npos;
}

// String values of secret-named JSON members.
void findJsonSecrets(std::string_view text, bool escapedQuotes, std::vector<Range>& ranges)
{
    const std::size_t quoteSize = escapedQuotes ? 2 : 1;
    // The end of a secret's typed value {"type":...,"value":...}: its "value" is secret too.
    std::size_t typedSecretEnd = 0;
    std::size_t at = findQuote(text, 0, escapedQuotes);
    // Takes quoted strings in turn. One followed by ':' is a member name, and a string value is
    // consumed with it, so that the value is not mistaken for a name; other strings are stepped
    // over. In {"token":"ab"} the name spans 2 to 7 and the value 10 to 12.
    while (at != std::string_view::npos)
    {
        const std::size_t nameStart = at + quoteSize;
        const std::size_t nameEnd = findQuote(text, nameStart, escapedQuotes);
        if (nameEnd == std::string_view::npos)
            return;
        std::size_t next = nameEnd + quoteSize;
        std::size_t p = skipBlanks(text, next);
        if (p < text.size() && text[p] == ':')
        {
            p = skipBlanks(text, p + 1);
            const std::string_view name = text.substr(nameStart, nameEnd - nameStart);
            if (findQuote(text, p, escapedQuotes) == p)
            {
                const std::size_t value = p + quoteSize;
                // A text cut off inside a value has no closing quote; the range then runs to the
                // end of the text, so the part that is there is hidden as well.
                const std::size_t end = std::min(findQuote(text, value, escapedQuotes), text.size());
                // In {"password":{"type":"string","value":"x"}} the name "value" is not secret by
                // itself; it counts only before typedSecretEnd, the first '}' after the secret
                // name.
                if (end > value && (isSecretName(name) || (nameStart < typedSecretEnd && name == "value")))
                    ranges.emplace_back(value, end);
                next = end + quoteSize;
            }
            else if (p < text.size() && text[p] == '{' && isSecretName(name))
                typedSecretEnd = std::min(text.find('}', p), text.size());
        }
        at = next < text.size() ? findQuote(text, next, escapedQuotes) : std::string_view::npos;
    }
}
} // namespace

bool getTokenString(std::string_view token, std::string_view name, std::string& out)
{
    std::string_view value;
    if (!valueOf(token, name, 0, value))
        return false;
    out.assign(value);
    return true;
}

bool getTokenString(const StringVector& tokens, std::string_view name, std::string& out)
{
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (getTokenString(tokens.view(i), name, out))
            return true;
    return false;
}

bool getTokenInteger(std::string_view token, std::string_view name, int& out)
{
    std::string_view value;
    if (!valueOf(token, name, 1, value))
        return false;
    std::size_t pos = 0;
    const auto [number, status] = Util::parseInt32(value, pos);
    if (status > Util::ParseTrailing)
        return false;
    out = number;
    return true;
}

// Too large a number is no failure here: readLikeStrtoul gives the maximum and the result is true.
bool getTokenUInt64(std::string_view token, std::string_view name, uint64_t& out)
{
    std::string_view value;
    return valueOf(token, name, 1, value) && readLikeStrtoul(value, out);
}

bool getTokenUInt32(std::string_view token, std::string_view name, uint32_t& out)
{
    std::string_view value;
    return valueOf(token, name, 1, value) && readLikeStrtoul(value, out);
}

bool getTokenStringFromMessage(std::string_view message, std::string_view name, std::string& out)
{
    if (message.size() <= name.size() + 1)
        return false;
    std::size_t from = 0;
    for (;;)
    {
        const std::size_t at = message.find(name, from);
        if (at == std::string_view::npos)
            return false;
        const std::size_t equal = at + name.size();
        // Only the start of the message or a blank begins a token: for "id" in "xid=5 id=7" the
        // match at 1 is refused and the one at 6 gives "7".
        const bool boundary = at == 0 || message[at - 1] == ' ';
        if (boundary && equal < message.size() && message[equal] == '=')
        {
            const std::size_t value = equal + 1;
            std::size_t end = message.find_first_of(" \n", value);
            if (end == std::string_view::npos)
                end = message.size();
            out.assign(message.substr(value, end - value));
            return true;
        }
        from = at + std::max<std::size_t>(name.size(), 1);
    }
}

std::string makeErrorMessage(std::string_view command, std::string_view kind, std::string_view detail)
{
    std::string line = "error: cmd=";
    line.append(command).append(" kind=").append(kind);
    if (!detail.empty())
    {
        std::string encoded;
        // Blanks and line breaks are encoded to keep the detail one token: "disk full" becomes
        // "disk%20full".
        Poco::URI::encode(std::string(detail), " \t\r\n", encoded);
        line.append(" errordetail=").append(encoded);
    }
    return line;
}

// A missing number is -1: an empty string gives (-1, -1, "") and "7" gives (7, -1, ""), while
// "7.5-rc1" gives (7, 5, "rc1").
std::tuple<int, int, std::string> parseVersion(const std::string& version)
{
    const StringVector parts = StringVector::tokenize(version, '.');
    if (parts.empty())
        return {-1, -1, std::string()};
    const int major = readVersionNumber(parts.view(0));
    if (parts.size() < 2)
        return {major, -1, std::string()};
    const StringVector minorPatch = StringVector::tokenize(parts[1], '-');
    const int minor = readVersionNumber(minorPatch.view(0));
    return {major, minor, minorPatch[1]};
}

std::string abbreviateMessage(const char* message, std::size_t length)
{
    if (!message || length == 0)
        return std::string();
    std::size_t n = std::min<std::size_t>(length, 500);
    const std::string_view head(message, n);
    const std::size_t newline = head.find('\n');
    if (newline != std::string_view::npos)
        n = newline;
    if (n == length)
        return redactSecrets(std::string_view(message, length));
    if (n == length - 1 && message[length - 1] == '\n')
        return redactSecrets(std::string_view(message, n));
    // Cutting comes before redaction, so a secret may reach the cut without its end; the finders
    // then hide it up to the end of what is left.
    return redactSecrets(Util::utf8SafePrefix(message, length, n)) + "...";
}

bool isSecretName(std::string_view name)
{
    // Separators and case are dropped first, so "Access-Token" and "access_token" both become
    // "accesstoken" and match "token". Entries in Parts must therefore be written in that reduced
    // form.
    std::string normal;
    normal.reserve(name.size());
    for (const char c : name)
        if (c != '_' && c != '-' && c != '.' && c != ' ')
            normal += lowerAscii(c);
    static constexpr std::array<std::string_view, 10> Parts{
        "password", "passwd", "secret", "token", "accessheader", "authorization", "credential", "apikey", "privatekey",
        "signaturecert"};
    for (const std::string_view part : Parts)
        if (normal.find(part) != std::string::npos)
            return true;
    // Counts only as an ending: "sslkey" is secret, "keycount" is not.
    return normal.ends_with("key");
}

bool isUnoRefusedToReaders(std::string_view command)
{
    command = command.substr(0, command.find('?'));
    static constexpr std::array<std::string_view, 7> Names{
        ".uno:undo", ".uno:redo", ".uno:repeat", ".uno:transformdocumentstructure",
        ".uno:closedoc", ".uno:closewin", ".uno:quit"};
    // Equal length makes this a whole-name test: ".uno:Undo" is refused in any letter case,
    // ".uno:UndoMore" is not.
    for (const std::string_view name : Names)
        if (command.size() == name.size() && matchesAt(command, 0, name))
            return true;
    return false;
}

std::string redactSecrets(std::string_view text)
{
    std::vector<Range> ranges;
    findWordSecrets(text, ranges);
    findResetTokenSecrets(text, ranges);
    findClipboardKeySecrets(text, ranges);
    // JSON is searched twice, for plain quotes and for quotes escaped inside another JSON string.
    findJsonSecrets(text, false, ranges);
    findJsonSecrets(text, true, ranges);
    if (ranges.empty())
        return std::string(text);
    std::sort(ranges.begin(), ranges.end());
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const auto& [begin, end] : ranges)
    {
        // Ranges may overlap (a secret's name inside another secret's value):
        // hide their union.
        if (begin < copied)
        {
            // Ranges 4 to 9 and 6 to 12 give one "***": after the first, copied is 9; the second
            // moves it to 12, and copying resumes there.
            copied = std::max(copied, end);
            continue;
        }
        out.append(text.substr(copied, begin - copied)).append("***");
        copied = end;
    }
    // Range ends must not pass the text's size, or substr would throw.
    out.append(text.substr(copied));
    return out;
}
} // namespace Protocol
