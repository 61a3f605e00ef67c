#include "components/grammar/tamselcheck/Matching.hpp"

#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/RuleSet.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>

namespace tamsel
{
namespace linguistic2 = com::kelt::varn::linguistic2;
using rtl::OUString;

namespace
{
constexpr std::uint32_t CaseAdaptationFlag = 2;
constexpr sal_Int32 ProofreadingError = 2;

void appendGroup(std::u16string& out, const CheckContext& context, std::int32_t group)
{
    if (!context.match || group < 0)
        return;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t start = context.match->start(group, status);
    if (U_FAILURE(status) || start < 0)
        return;
    const icu::UnicodeString text = context.match->group(group, status);
    if (U_SUCCESS(status))
        out += toU16(text);
}

std::int32_t namedGroupNumber(std::u16string_view name, const CheckContext& context, const RuleRecord& rule)
{
    const OUString text(name);
    const sal_Int32 number = text.toInt32();
    if (number != 0 || name == u"0")
        return number;
    for (std::uint32_t k = 0; k < rule.namedGroupCount; ++k)
    {
        const NamedGroupRecord entry = context.file->namedGroup(rule.firstNamedGroup + k);
        if (context.file->poolString(entry.name) == name)
            return static_cast<std::int32_t>(entry.group);
    }
    return -1;
}

// Expands "\g<name>" at index i (the backslash); answers the index to go on from.
std::size_t expandNamed(std::u16string& out, std::u16string_view pattern, std::size_t i, const CheckContext& context,
                        const RuleRecord& rule)
{
    const std::size_t close = pattern.find(u'>', i + 3);
    if (close == std::u16string_view::npos)
    {
        out += u'g';
        return i + 2;
    }
    appendGroup(out, context, namedGroupNumber(pattern.substr(i + 3, close - i - 3), context, rule));
    return close + 1;
}

bool isDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }


OUString trimmed(std::u16string_view text) { return OUString(text).trim(); }

// None when the suggestion program did not run to its end: its text is not what the rule suggests
// (an empty suggestion would say "delete the text").
zvq::uno::Sequence<OUString> suggestions(const RuleRecord& rule, CheckContext& context, bool adapt)
{
    const RuleFile& file = *context.file;
    if (rule.suggestionProgram == 0 && file.poolString(rule.suggestionTemplate) == u"_")
        return {};
    bool cut = false;
    const std::u16string text = rule.suggestionProgram ? runRuleProgram(context, rule.suggestionProgram, &cut).text
                                                       : expandTemplate(file.poolString(rule.suggestionTemplate),
                                                                        context, rule);
    if (cut)
        return {};
    const auto pieces = splitPieces(text);
    zvq::uno::Sequence<OUString> result(static_cast<sal_Int32>(pieces.size()));
    OUString* out = result.getArray();
    for (std::size_t k = 0; k < pieces.size(); ++k)
        out[k] = OUString(adapt ? adaptCase(pieces[k], context.locale.Language.view()) : pieces[k]);
    return result;
}

void setComments(linguistic2::SingleProofreadingError& error, const RuleRecord& rule, CheckContext& context)
{
    const RuleFile& file = *context.file;
    std::u16string message = rule.messageProgram
                                 ? runRuleProgram(context, rule.messageProgram).text
                                 : expandTemplate(file.poolString(rule.messageTemplate), context, rule);
    message = std::u16string(OUString(message).replaceAll(u"\\n", u"\n").view());
    const auto pieces = splitPieces(message);
    error.ShortComment = trimmed(pieces.front());
    error.FullComment = trimmed(pieces.back());
    if (error.FullComment.indexOf(u"://") < 0)
        return;
    com::kelt::varn::beans::PropertyValue link;
    link.Name = u"FullCommentURL";
    link.Value = zvq::uno::Any(error.FullComment);
    error.Properties = {link};
    error.FullComment = error.ShortComment;
}

// A pattern that the deadline kept from compiling is compiled in a later paragraph.
bool compile(PatternEntry& entry, const RuleFile& file, const RuleRecord& rule, Deadline& deadline)
{
    if (!entry.compiled && !deadline.passed())
    {
        entry.patternText = file.poolString(rule.pattern);
        entry.matcher = makeMatcher(entry.patternText, rule.flags & ~CaseAdaptationFlag);
        entry.compiled = entry.matcher || !deadline.cut();
    }
    return entry.matcher != nullptr;
}

void matchRule(const RuleRecord& rule, PatternEntry& entry, CheckContext& context, const icu::UnicodeString& text,
               std::vector<linguistic2::SingleProofreadingError>& errors)
{
    icu::RegexMatcher& matcher = *entry.matcher;
    matcher.reset(text);
    context.match = &matcher;
    UErrorCode status = U_ZERO_ERROR;
    while (matcher.find(status) && U_SUCCESS(status) && !context.deadline.cut())
    {
        if (rule.conditionProgram && !runRuleProgram(context, rule.conditionProgram).truthy())
            continue;
        const auto group = static_cast<int32_t>(rule.errorGroup);
        UErrorCode groupStatus = U_ZERO_ERROR;
        const int32_t start = matcher.start(group, groupStatus);
        const int32_t end = matcher.end(group, groupStatus);
        if (U_FAILURE(groupStatus) || start < 0 || end < start)
            continue;
        linguistic2::SingleProofreadingError error;
        error.ErrorStart = start;
        error.ErrorLength = end - start;
        error.ErrorType = ProofreadingError;
        error.RuleIdentifier = OUString(entry.patternText);
        const bool adapt = (rule.flags & CaseAdaptationFlag) && start < end && u_isupper(context.text[start]);
        error.Suggestions = suggestions(rule, context, adapt);
        setComments(error, rule, context);
        errors.push_back(std::move(error));
    }
    context.match = nullptr;
}
} // namespace

TrigramBits trigramBits(std::u16string_view text)
{
    TrigramBits bits;
    const std::u16string lower = caseMapped(text, false);
    for (std::size_t i = 0; i + 2 < lower.size(); ++i)
    {
        const std::uint32_t key = ((std::uint32_t(lower[i]) * 131 + lower[i + 1]) * 131 + lower[i + 2]) % 8191 + 1;
        bits.set(key);
    }
    return bits;
}

std::u16string expandTemplate(std::u16string_view pattern, const CheckContext& context, const RuleRecord& rule)
{
    std::u16string out;
    std::size_t i = 0;
    while (i < pattern.size())
    {
        const char16_t unit = pattern[i];
        if (unit != u'\\' || i + 1 == pattern.size())
        {
            out += unit;
            ++i;
            continue;
        }
        const char16_t next = pattern[i + 1];
        if (isDigit(next))
        {
            std::int32_t group = next - u'0';
            i += 2;
            if (i < pattern.size() && isDigit(pattern[i]))
                group = group * 10 + (pattern[i++] - u'0');
            appendGroup(out, context, group);
        }
        else if (next == u'g' && i + 2 < pattern.size() && pattern[i + 2] == u'<')
            i = expandNamed(out, pattern, i, context, rule);
        else
        {
            out += next == u'n' ? u'\n' : next == u'r' ? u'\r' : next == u't' ? u'\t' : next;
            i += 2;
        }
    }
    return out;
}

std::vector<std::u16string> splitPieces(std::u16string_view text)
{
    std::vector<std::u16string> pieces(1);
    for (char16_t unit : text)
    {
        if (unit == u'|' || unit == u'\n')
            pieces.emplace_back();
        else
            pieces.back() += unit;
    }
    return pieces;
}

std::u16string adaptCase(std::u16string_view suggestion, std::u16string_view language)
{
    if (suggestion.empty())
        return {};
    if (suggestion.front() == u'i')
    {
        std::u16string result(suggestion);
        if (language == u"tr" || language == u"az")
            result[0] = u'\u0130';
        else if (language == u"nl" && result.size() > 1 && result[1] == u'j')
            result.replace(0, 2, u"IJ");
        else
            result[0] = u'I';
        return result;
    }
    return caseMapped(suggestion.substr(0, 1), true) + caseMapped(suggestion.substr(1), false);
}

std::vector<linguistic2::SingleProofreadingError>
findErrors(RuleSet& ruleSet, CheckContext& context, const std::set<OUString, std::less<>>& ignoredRules)
{
    std::vector<linguistic2::SingleProofreadingError> errors;
    const RuleFile& file = *ruleSet.file;
    const Deadline::InForce deadline(context.deadline);
    const TrigramBits bits = trigramBits(context.text);
    const icu::UnicodeString text = aliasText(context.text);
    for (std::uint32_t index = 0; index < file.ruleCount() && !context.deadline.passed(); ++index)
    {
        const RuleRecord rule = file.rule(index);
        if (rule.trigramKey != 0 && !bits.test(rule.trigramKey))
            continue;
        PatternEntry& entry = ruleSet.patterns[index];
        if (!compile(entry, file, rule, context.deadline))
            continue;
        if (!ignoredRules.empty() && ignoredRules.count(std::u16string_view(entry.patternText)))
            continue;
        matchRule(rule, entry, context, text, errors);
    }
    return errors;
}
} // namespace tamsel
