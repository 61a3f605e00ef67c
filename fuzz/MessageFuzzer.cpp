// Messages from the page and the server: splitting into forward token, payload
// and tokens, the token readers, redaction for the log, and the UTF-8 to UTF-16
// conversion, checked against a decoder written here from the Unicode rule.

#include <string>

#include "common/Message.hpp"
#include "common/Protocol.hpp"
#include "common/Util.hpp"
#include "fuzz/FuzzCheck.hpp"

namespace
{
// Above U+FFFF a surrogate pair is written: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
// give D83D and lower ten bits 0x200 give DE00.
void appendUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000)
        out += static_cast<char16_t>(cp);
    else
    {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

// Each maximal subpart of an ill-formed sequence becomes one U+FFFD.
std::u16string referenceUtf8ToUtf16(std::string_view in, bool& valid)
{
    std::u16string out;
    valid = true;
    std::size_t i = 0;
    while (i < in.size())
    {
        const unsigned char b = in[i];
        std::size_t length = 0;
        // Range allowed for the second byte only; later bytes may be anything from 80 to BF.
        unsigned char low = 0x80, high = 0xBF;
        if (b < 0x80)
            length = 1;
        else if (b >= 0xC2 && b <= 0xDF)
            length = 2;
        else if (b >= 0xE0 && b <= 0xEF)
        {
            length = 3;
            // After E0 a second byte below A0 would be an overlong form; after ED one above 9F
            // would encode a surrogate.
            low = b == 0xE0 ? 0xA0 : 0x80;
            high = b == 0xED ? 0x9F : 0xBF;
        }
        else if (b >= 0xF0 && b <= 0xF4)
        {
            length = 4;
            // F0 needs 90 or more to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
            low = b == 0xF0 ? 0x90 : 0x80;
            high = b == 0xF4 ? 0x8F : 0xBF;
        }
        // Length is still 0 for 80 to C1 and F5 to FF, which can start no sequence; each such byte
        // is replaced by itself.
        if (length == 0)
        {
            valid = false;
            out += u'\xFFFD';
            ++i;
            continue;
        }
        // Keeps the lead byte's payload bits: the mask is 1F, 0F or 07 for lengths 2, 3 and 4.
        char32_t cp = length == 1 ? b : b & (0xFF >> (length + 1));
        std::size_t k = 1;
        for (; k < length && i + k < in.size(); ++k)
        {
            const unsigned char c = in[i + k];
            const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (c < lo || c > hi)
                break;
            cp = (cp << 6) | (c & 0x3F);
        }
        // A sequence cut short by a wrong byte or the end of input gives one U+FFFD for the k
        // bytes accepted. The wrong byte is left for the next round: E2 82 41 becomes U+FFFD and
        // then "A".
        if (k < length)
        {
            valid = false;
            out += u'\xFFFD';
        }
        else
            appendUtf16(out, cp);
        i += k;
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view input = Fuzz::text(data, size);

    const Message message(input.data(), input.size(), Message::Dir::In);
    Fuzz::check(message.size() <= input.size(), "payload longer than the message");
    (void)message.firstLine();
    (void)message.abbr();
    const StringVector& tokens = message.tokens();
    // The readers run on every token, whatever its name, and their results are ignored: only a
    // crash or an exception counts here.
    for (std::size_t i = 0; i < tokens.size(); ++i)
    {
        int number = 0;
        uint64_t big = 0;
        std::string value;
        Protocol::getTokenInteger(tokens.view(i), "part", number);
        Protocol::getTokenUInt64(tokens.view(i), "ver", big);
        Protocol::getTokenString(tokens.view(i), "url", value);
    }
    std::string value;
    Protocol::getTokenStringFromMessage(input, "password", value);
    (void)Protocol::redactSecrets(input);
    (void)Protocol::abbreviateMessage(input);

    bool valid = false;
    const std::u16string wide = Util::utf8ToWide(input);
    Fuzz::check(wide == referenceUtf8ToUtf16(input, valid), "UTF-16 differs from the replacement rule");
    // The reference decoder set valid in the check above. Ill-formed input is left out because
    // U+FFFD no longer tells which bytes it replaced.
    if (valid)
        Fuzz::check(Util::wideToUtf8(wide) == input, "valid UTF-8 does not come back from UTF-16");
    return 0;
}
