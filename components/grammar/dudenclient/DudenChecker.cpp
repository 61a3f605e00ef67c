/*
 * Turns a paragraph into a JSON check request for a Duden server, and the server's reply into
 * proofreading errors. buildRequest gathers the settings and lets makeServerRequest supply address
 * and headers. parseResponse walks the positions in the reply, drops those that leave the text or
 * that ReplyErrors does not want, and gives the rest a comment, a colour and suggestions.
 * getServiceProperties goes another way: it probes the server and then fetches lists of names
 * through queryNameList. The functions keep nothing between calls; what they need comes from their
 * arguments and the configuration below Node.
 */
#include "components/grammar/dudenclient/DudenChecker.hpp"

#include "components/grammar/remotecheck/ReplyErrors.hpp"
#include "components/grammar/remotecheck/Settings.hpp"

#include "platform/componentrt/JsonWriter.hpp"
#include "platform/componentrt/TOKit.hpp"
#include "platform/componentrt/Translate.hpp"

#include <boost/property_tree/ptree.hpp>

#include <map>

namespace lingucomponent
{
namespace
{
namespace settings = remote::settings;
using boost::property_tree::ptree;
using remote::PropertyValue;

constexpr char16_t Node[] = u"/org.quenor.Office.Linguistic/GrammarChecking/Duden";
constexpr sal_Int32 ProofreadingError = 2;

// The fallback text is used when the reply has no message for the position's code; the colour
// applies either way.
struct ErrorKind
{
    TranslateId fallback;
    sal_Int32 colour;
};

constexpr TranslateId SpellingError{"STR_DESCRIPTION_SPELLING_ERROR", "Spelling error"};

ErrorKind kindOf(std::string_view type)
{
    if (type == "orth" || type == "term")
        return {SpellingError, 0xFF0000};
    if (type == "gram")
        return {{"STR_DESCRIPTION_GRAMMAR_ERROR_LONG", "Grammar error"}, 0xD16820};
    if (type == "style")
        return {{"STR_DESCRIPTION_STYLE_ERROR", "Bad style"}, 0x0000FF};
    // An unknown or missing type keeps the spelling text but takes the colour used for grammar, so
    // "other" gives "Spelling error" with 0xD16820.
    return {SpellingError, 0xD16820};
}

// Pairs of configuration name and request member. buildRequest writes them in this order, so a new
// switch needs just a new row.
constexpr std::pair<const char16_t*, const char*> StyleSwitches[] = {
    {u"Style/Foreign", "style-foreign"},
    {u"Style/Old", "style-old"},
    {u"Style/Regional", "style-regional"},
    {u"Style/Colloquial", "style-colloquial"},
    {u"Style/Fillers", "style-fillers"},
    {u"Style/Offensive", "style-offensive"},
    {u"Style/GenderInclusive", "style-gender-inclusive"},
    {u"Style/Complexity", "style-complexity"},
};

OUString key(std::u16string_view name) { return settings::keyOf(Node, name); }

OUString baseUrl() { return settings::baseUrl(Node); }

OUString userInterfaceTag() { return comphelper::TOKit::getLanguageTag().getBcp47(false); }

void putNames(tools::JsonWriter& writer, const char* member, std::u16string_view setting)
{
    // The array stays open while this local lives and is closed when the function returns, so
    // members written later land outside it. With no names left, an empty array is still sent.
    auto array = writer.startArray(member);
    for (const OUString& name : settings::readStringList(key(setting)))
        if (!name.isEmpty())
            writer.putSimpleValue(name);
}

// Start and length of a position, or nothing when it leaves the text.
std::optional<std::pair<sal_Int32, sal_Int32>> range(const ptree& position, sal_Int64 textLength)
{
    // A missing or unreadable number counts as 0, so a position without members becomes the empty
    // range 0+0 and is accepted.
    const sal_Int64 offset = position.get<sal_Int64>("offset", 0);
    const sal_Int64 length = position.get<sal_Int64>("length", 0);
    // The length is compared with what remains after the offset, because a sum could overflow: in
    // a text of 4 units, offset 2 with the largest 64-bit length is tested against 2 and dropped.
    // An empty range at the very end, offset 4 and length 0, passes.
    if (offset < 0 || length < 0 || offset > textLength || length > textLength - offset)
        return std::nullopt;
    // Narrowing loses nothing here, since both values are now between 0 and the text length, which
    // came from a 32-bit count.
    return std::pair(static_cast<sal_Int32>(offset), static_cast<sal_Int32>(length));
}

// Prefers the server's own message for the code and falls back to a translated text chosen by the
// position's type.
OUString commentFor(const ptree& position, const std::optional<ptree>& messages, const std::string& code,
                    const std::locale& commentLocale)
{
    // An empty code would be an empty path and so address the messages node itself, hence the
    // test.
    if (messages && !code.empty())
    {
        // The code is used as a property tree path, in which a dot descends: "nested.deep" finds
        // the text "deep" inside the object "nested". An object has no text of its own, so the
        // code "nested" alone yields an empty string and the fallback.
        const std::string text = messages->get<std::string>(code, "");
        if (!text.empty())
            return OUString::fromUtf8(text);
    }
    return Translate::get(kindOf(position.get<std::string>("type", "")).fallback, commentLocale);
}
} // namespace

DudenChecker::DudenChecker() : CheckerBase(OUString(Node)) {}

bool DudenChecker::isServiceEnabled() { return settings::isEnabledWithBaseUrl(Node); }

std::vector<OUString> DudenChecker::getLocaleTags() { return settings::localeTags(u"zvq.lingu.Duden"); }

bool DudenChecker::actsAsSpellChecker() { return true; }

// Shared by the check and by the GET queries. It leaves body, content type and timeout at their
// defaults, which callers change where they need to.
linguistic::http::Request DudenChecker::makeServerRequest(std::u16string_view path)
{
    linguistic::http::Request request;
    request.url = baseUrl() + OUString(path);
    request.verifyCertificate = settings::readBool(key(u"SSLCertVerify"));
    request.headers = {"Cache-Control: no-cache", "Accept: application/json"};
    // The header value is sent as UTF-8, and without a key the line is left out instead of being
    // sent empty.
    const rtl::OString apiKey = settings::readOptionalString(key(u"ApiKey")).toUtf8();
    if (!apiKey.isEmpty())
        request.headers.emplace_back(std::string("access_token: ") + std::string(apiKey.view()));
    return request;
}

std::optional<linguistic::http::Request> DudenChecker::buildRequest(const OUString& text, const Locale& locale)
{
    // Without a server address there is nothing to ask, so this returns before any other setting
    // is read and before one of a wrong type could throw.
    if (baseUrl().isEmpty())
        return std::nullopt;
    tools::JsonWriter writer;
    writer.put("text", text.view());
    writer.put("text-language", LanguageTag::convertToBcp47(locale, false).view());
    writer.put("hyphenation", false);
    writer.put("correction-proposals", true);
    // putLiteral writes the number without quotes, giving "spellchecking-level":2 and not a
    // string.
    writer.putLiteral("spellchecking-level", std::to_string(settings::readInt(key(u"SpellcheckingLevel"))));
    // An empty standard is omitted from the request, whereas an empty name list below is sent as
    // [].
    const OUString orthography = settings::readString(key(u"OrthographyStandard"));
    if (!orthography.isEmpty())
        writer.put("orthography-standard", orthography.view());
    writer.putLiteral("message-level", std::to_string(settings::readInt(key(u"MessageLevel"))));
    writer.put("message-language", userInterfaceTag().view());
    for (const auto& [setting, member] : StyleSwitches)
        writer.put(member, settings::readBool(key(setting)));
    putNames(writer, "property-sets", u"PropertySets");
    putNames(writer, "dictionaries", u"Dictionaries");

    auto request = makeServerRequest(u"/check");
    request.contentType = "application/json";
    // This ends the JSON document, so new members have to be written above it.
    request.body = writer.finishAndGetAsOString();
    return request;
}

// An unreadable reply, or one without positions, yields an empty list, the same result as a text
// without errors.
remote::ErrorList DudenChecker::parseResponse(const rtl::OString& body, const OUString& text, const Locale&)
{
    const auto tree = linguistic::http::parseJson(body.view());
    if (!tree)
        return {};
    const auto positions = tree->get_child_optional("check-positions");
    if (!positions)
        return {};
    std::optional<ptree> messages;
    if (const auto found = tree->get_child_optional("messages"))
        messages = *found;
    const std::locale commentLocale = Translate::Create("vvt", LanguageTag(userInterfaceTag(), false));

    remote::ReplyErrors errors(text.getLength());
    // Positions that share a code share its message rather than each holding a copy.
    std::map<std::pair<std::string, std::string>, OUString> comments;
    for (const auto& [name, position] : *positions)
    {
        // Leaving the loop here keeps a very long reply from costing more work once no further
        // error can be stored.
        if (errors.full())
            break;
        // The range is settled first, so that comment and suggestions are built just for positions
        // that will be stored.
        const auto where = range(position, text.getLength());
        if (!where || !errors.wants(where->first, where->second))
            continue;
        linguistic2::SingleProofreadingError error;
        std::tie(error.ErrorStart, error.ErrorLength) = *where;
        error.ErrorType = ProofreadingError;
        const std::string code = position.get<std::string>("errorcode", "");
        error.RuleIdentifier = OUString::fromUtf8(code);
        // The type belongs to the key because the fallback text depends on it: two positions
        // without a code, one "gram" and one "style", need different comments.
        auto [comment, fresh] = comments.try_emplace({code, position.get<std::string>("type", "")});
        if (fresh)
            comment->second = commentFor(position, messages, code, commentLocale);
        error.ShortComment = error.FullComment = comment->second;
        setLineColor(error, kindOf(position.get<std::string>("type", "")).colour);
        if (const auto proposals = position.get_child_optional("proposals"))
            fillSuggestions(error, *proposals);
        errors.add(std::move(error));
    }
    return errors.take();
}

// Tells two failures apart: nothing when the request failed, an empty list when the server
// answered with something that is not JSON. getServiceProperties relies on the difference.
std::optional<std::vector<OUString>> DudenChecker::queryNameList(std::u16string_view path,
                                                                 std::optional<std::string_view> member)
{
    auto request = makeServerRequest(path);
    request.timeout = 5;
    const auto response = linguistic::http::get(request);
    if (!response.success)
        return std::nullopt;
    std::vector<OUString> names;
    const auto tree = linguistic::http::parseJson(response.body.view());
    if (!tree)
        return names;
    for (const auto& [name, child] : *tree)
    {
        // With a member the children are objects, as in [{"name":"p1"}]; without one they are
        // plain strings, as in ["d1"]. Empty or missing names are skipped.
        const std::string value = member ? child.get<std::string>(std::string(*member), "") : child.data();
        if (!value.empty())
            names.push_back(OUString::fromUtf8(value));
    }
    return names;
}

// Sends up to three requests one after the other, each with a timeout of 5, so a slow server can
// hold the caller for the sum of them. The three properties are returned in any case, with empty
// lists where nothing was learned.
Sequence<PropertyValue> DudenChecker::getServiceProperties()
{
    bool reachable = false;
    std::vector<OUString> propertySets;
    std::vector<OUString> dictionaries;
    if (!baseUrl().isEmpty())
    {
        auto probe = makeServerRequest(u"/version");
        probe.timeout = 5;
        reachable = linguistic::http::get(probe).success;
    }
    if (reachable)
    {
        if (auto sets = queryNameList(u"/propset", "name"))
        {
            propertySets = std::move(*sets);
            // Asked just after the property sets were answered, so a server that fails there is
            // not made to cost another wait.
            if (auto names = queryNameList(u"/dictionaries", std::nullopt))
                dictionaries = std::move(*names);
        }
    }
    const auto sequence = [](const std::vector<OUString>& names) {
        return zvq::uno::Any(Sequence<OUString>(names.data(), static_cast<sal_Int32>(names.size())));
    };
    constexpr auto Direct = com::kelt::varn::beans::PropertyState::DIRECT_VALUE;
    return {PropertyValue{u"IsReachable", 0, zvq::uno::Any(reachable), Direct},
            PropertyValue{u"PropertySets", 0, sequence(propertySets), Direct},
            PropertyValue{u"Dictionaries", 0, sequence(dictionaries), Direct}};
}

OUString DudenChecker::getImplementationName() { return u"zvq.lingu.Duden"; }

OUString DudenChecker::getDisplayName(const Locale& locale)
{
    const std::locale messages = Translate::Create("vvt", LanguageTag(locale));
    return Translate::get({"STR_DESCRIPTION_DUDEN", "Duden Korrekturserver Remote Grammar Checker"}, messages);
}
} // namespace lingucomponent

extern "C" __attribute__((visibility("default"))) zvq::uno::XInterface*
lingucomponent_Duden_get_implementation(zvq::uno::XComponentContext*, const zvq::uno::Sequence<zvq::uno::Any>&)
{
    auto* checker = new lingucomponent::DudenChecker;
    // The returned pointer carries this reference, which the caller has to release; without it the
    // new object would be handed out unowned.
    checker->acquire();
    return static_cast<cppu::OWeakObject*>(checker);
}
