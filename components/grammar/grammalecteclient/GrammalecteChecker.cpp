/*
 * Sends a paragraph to a Grammalecte server as a form and turns the reply into proofreading
 * errors. The server reports places as line number plus code points within the line, whereas the
 * errors need UTF-16 offsets in the whole paragraph, so parseResponse builds a TextMap of the text
 * first. It then passes the entries to appendError, which checks and converts the range, and a
 * callback adds colour, link and suggestions to those that are kept. The text given to
 * parseResponse must be the one that was sent, or the places will not match.
 */
#include "components/grammar/grammalecteclient/GrammalecteChecker.hpp"

#include "components/grammar/remotecheck/ReplyErrors.hpp"
#include "components/grammar/remotecheck/Settings.hpp"

#include "platform/componentrt/Translate.hpp"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace lingucomponent
{
namespace
{
namespace settings = remote::settings;
using boost::property_tree::ptree;
using remote::PropertyValue;

constexpr char16_t Node[] = u"/org.quenor.Office.Linguistic/GrammarChecking/Grammalecte";
constexpr sal_Int32 TypographyColour = 0x0000FF;
constexpr sal_Int32 GrammarColour = 0xD16820;
constexpr sal_Int32 ProofreadingError = 2;

// Each name is both a setting below Options/ and a member of the JSON sent by optionsJson. The
// array size is fixed, so it has to change along with the list.
constexpr std::array<const char*, 35> Options = {
    "typo", "apos", "eepi", "esp",  "tab",  "nbsp", "unit", "tu",   "maj",  "minis", "num",    "nf",
    "virg", "poncfin", "ocr", "chim", "liga", "mapos", "conf", "loc", "gn", "infi", "conj",   "ppas",
    "imp",  "inte", "vmode", "bs",  "pleo", "eleu", "neg",  "redon1", "redon2", "date", "mc"};

// Rule types underlined as typography; every other type is grammar.
constexpr std::array<std::string_view, 26> TypographyTypes = {
    "typo", "apos", "eepi", "esp", "tab",  "nbsp", "unit", "tu",  "maj",    "minis",  "num",  "nf", "virg",
    "poncfin", "ocr", "chim", "liga", "mapos", "bs", "pleo", "eleu", "neg", "redon1", "redon2", "date", "mc"};

OUString key(std::u16string_view name) { return settings::keyOf(Node, name); }

OUString baseUrl() { return settings::baseUrl(Node); }

// UTF-16 index of each code point of the text, then the text's length; and the code-point index
// at which each line starts. The server ends a line at CR LF, at LF and at a lone CR: counted
// otherwise, its errors would be placed on other words.
struct TextMap
{
    // Has one entry more than there are code points, so the exclusive end of a range can be looked
    // up too. For "a", U+1D11E, "b" it holds 0, 1, 3, 4.
    std::vector<sal_Int32> positions;
    // Starts with 0 because even an empty text has a first line.
    std::vector<sal_Int64> lineStarts{0};

    explicit TextMap(const OUString& text)
    {
        sal_Int32 index = 0;
        while (index < text.getLength())
        {
            positions.push_back(index);
            // Moves index past the code point, by two units for a surrogate pair, so the test
            // below sees the character that follows.
            const sal_uInt32 c = text.iterateCodePoints(&index);
            // A CR directly before an LF does not start a line, as the LF will. In "a\r\nb" the
            // one new line starts at code point 3; in "a\rb" it starts at 2.
            if (c == u'\n' || (c == u'\r' && (index == text.getLength() || text[index] != u'\n')))
                lineStarts.push_back(static_cast<sal_Int64>(positions.size()));
        }
        positions.push_back(text.getLength());
    }
    // Leaves out the closing entry that holds the text's length.
    sal_Int64 codePoints() const { return static_cast<sal_Int64>(positions.size()) - 1; }
};

bool webAddress(std::string_view url)
{
    const auto startsWith = [&](std::string_view scheme) {
        // Testing the size first keeps std::equal from reading past the end of a short url.
        // Setting bit 0x20 turns ASCII capitals into small letters and leaves ':' and '/' as they
        // are.
        return url.size() > scheme.size() &&
               std::equal(scheme.begin(), scheme.end(), url.begin(),
                          [](char a, char b) { return a == (b | 0x20); });
    };
    return startsWith("http://") || startsWith("https://");
}

// Adds one entry of the reply, or silently drops it if its range is missing, empty or outside the
// text. finish runs last, for accepted ranges, and fills in what depends on the entry's type and
// links.
void appendError(remote::ReplyErrors& errors, const ptree& entry, const TextMap& map, sal_Int64 lineStart,
                 const std::function<void(linguistic2::SingleProofreadingError&, const ptree&)>& finish)
{
    const auto nStart = entry.get_optional<sal_Int64>("nStart");
    const auto nEnd = entry.get_optional<sal_Int64>("nEnd");
    sal_Int64 s = 0;
    sal_Int64 e = 0;
    // The numbers come from the reply and can be of any size, so the additions are checked; a
    // plain signed overflow would be undefined.
    if (!nStart || !nEnd || __builtin_add_overflow(*nStart, lineStart, &s) ||
        __builtin_add_overflow(*nEnd, lineStart, &e))
        return;
    // These bounds make both lookups below valid. The end may equal the number of code points,
    // which is the index of the closing entry.
    if (s < 0 || s >= e || e > map.codePoints())
        return;
    linguistic2::SingleProofreadingError error;
    error.ErrorStart = map.positions[static_cast<std::size_t>(s)];
    // The length is the difference of two UTF-16 positions, so a range covering just U+1D11E in
    // "a", U+1D11E, "b" (s = 1, e = 2) gets length 3 - 1 = 2.
    error.ErrorLength = map.positions[static_cast<std::size_t>(e)] - error.ErrorStart;
    if (!errors.wants(error.ErrorStart, error.ErrorLength))
        return;
    error.ErrorType = ProofreadingError;
    error.RuleIdentifier = OUString::fromUtf8(entry.get<std::string>("sRuleId", ""));
    error.ShortComment = error.FullComment = OUString::fromUtf8(entry.get<std::string>("sMessage", ""));
    finish(error, entry);
    errors.add(std::move(error));
}
} // namespace

GrammalecteChecker::GrammalecteChecker() : CheckerBase(OUString(Node)) {}

bool GrammalecteChecker::isServiceEnabled() { return settings::isEnabledWithBaseUrl(Node); }

std::vector<OUString> GrammalecteChecker::getLocaleTags() { return settings::localeTags(u"zvq.lingu.Grammalecte"); }

// Reads the settings afresh for each request and writes them as JSON by hand, which works because
// the names need no escaping.
std::string GrammalecteChecker::optionsJson()
{
    std::string json = "{";
    for (const char* option : Options)
    {
        const bool on = settings::readBool(key(u"Options/" + OUString::createFromAscii(option)));
        json += std::string("\"") + option + "\":" + (on ? "true" : "false") + ",";
    }
    // The three fixed members come last and so take up the comma that the loop leaves after its
    // final option.
    return json + "\"html\":false,\"latex\":false,\"md\":false}";
}

// The locale is ignored because the path names French itself. Without a server address there is no
// request.
std::optional<linguistic::http::Request> GrammalecteChecker::buildRequest(const OUString& text, const Locale&)
{
    const OUString base = baseUrl();
    if (base.isEmpty())
        return std::nullopt;
    linguistic::http::Request request;
    request.url = base + u"/gc_text/fr";
    const OUString options = OUString::createFromAscii(optionsJson());
    // Both values are percent-encoded, since a raw '&' or '=' in the paragraph would otherwise be
    // read as part of the form.
    request.body = std::string("text=") + std::string(linguistic::http::percentEncode(text).view()) + "&options=" +
                   std::string(linguistic::http::percentEncode(options).view());
    request.contentType = "application/x-www-form-urlencoded";
    request.verifyCertificate = settings::readBool(key(u"SSLCertVerify"));
    return request;
}

remote::ErrorList GrammalecteChecker::parseResponse(const rtl::OString& body, const OUString& text, const Locale&)
{
    const auto tree = linguistic::http::parseJson(body.view());
    // A reply with a non-empty error member is treated like an unreadable one, and its data is not
    // looked at.
    if (!tree || !tree->get<std::string>("error", "").empty())
        return {};
    const auto data = tree->get_child_optional("data");
    if (!data)
        return {};
    const TextMap map(text);
    // Takes everything from its arguments and captures nothing, so one object serves the whole
    // reply.
    const auto finish = [](linguistic2::SingleProofreadingError& error, const ptree& entry) {
        const std::string type = entry.get<std::string>("sType", "");
        const bool typography = std::find(TypographyTypes.begin(), TypographyTypes.end(), type) != TypographyTypes.end();
        setLineColor(error, typography ? TypographyColour : GrammarColour);
        const std::string url = entry.get<std::string>("URL", "");
        if (webAddress(url))
            setFullCommentURL(error, OUString::fromUtf8(url));
        if (const auto suggestions = entry.get_child_optional("aSuggestions"))
            fillSuggestions(error, *suggestions);
    };
    remote::ReplyErrors errors(text.getLength());
    for (const auto& paragraph : *data)
    {
        const sal_Int64 number = paragraph.second.get<sal_Int64>("iParagraph", 0);
        // Line numbers count from 1, so a missing one, read as 0, is skipped along with those
        // beyond the last line. This keeps the index number - 1 below within lineStarts.
        if (number < 1 || number > static_cast<sal_Int64>(map.lineStarts.size()))
            continue;
        const auto grammar = paragraph.second.get_child_optional("lGrammarErrors");
        if (!grammar)
            continue;
        for (const auto& entry : *grammar)
        {
            // Returns from both loops at once when nothing more can be stored.
            if (errors.full())
                return errors.take();
            appendError(errors, entry.second, map, map.lineStarts[static_cast<std::size_t>(number - 1)], finish);
        }
    }
    return errors.take();
}

// Reports whether the server answers a small GET. The shorter timeout of 5 applies to this probe;
// the check itself keeps the default.
Sequence<PropertyValue> GrammalecteChecker::getServiceProperties()
{
    bool reachable = false;
    const OUString base = baseUrl();
    if (!base.isEmpty())
    {
        linguistic::http::Request probe;
        probe.url = base + u"/get_options/fr";
        probe.verifyCertificate = settings::readBool(key(u"SSLCertVerify"));
        probe.timeout = 5;
        reachable = linguistic::http::get(probe).success;
    }
    return {PropertyValue{u"IsReachable", 0, zvq::uno::Any(reachable),
                          com::kelt::varn::beans::PropertyState::DIRECT_VALUE}};
}

OUString GrammalecteChecker::getImplementationName() { return u"zvq.lingu.Grammalecte"; }

OUString GrammalecteChecker::getDisplayName(const Locale& locale)
{
    const std::locale messages = Translate::Create("vvt", LanguageTag(locale));
    return Translate::get({"STR_DESCRIPTION_GRAMMALECTE", "Grammalecte Remote Grammar Checker"}, messages);
}
} // namespace lingucomponent

extern "C" __attribute__((visibility("default"))) zvq::uno::XInterface*
lingucomponent_Grammalecte_get_implementation(zvq::uno::XComponentContext*, const zvq::uno::Sequence<zvq::uno::Any>&)
{
    auto* checker = new lingucomponent::GrammalecteChecker;
    // This reference passes to the caller with the pointer, and the caller has to release it.
    checker->acquire();
    return static_cast<cppu::OWeakObject*>(checker);
}
