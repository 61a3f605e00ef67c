#include "components/grammar/tamselcheck/Matching.hpp"

#include "components/grammar/tamselcheck/CheckLog.hpp"
#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/MatchText.hpp"
#include "components/grammar/tamselcheck/RuleSet.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <string>
#include <utility>

namespace tamsel
{
namespace linguistic2 = com::kelt::varn::linguistic2;
using rtl::OUString;

namespace
{
constexpr std::uint32_t CaseAdaptationFlag = 2;
constexpr sal_Int32 ProofreadingError = 2;

// Appends the group's text; false, appending nothing, when out would grow past maxUnits.
bool appendGroup(std::u16string& out, const CheckContext& context, std::int32_t group, std::size_t maxUnits)
{
    if (!context.match || group < 0)
        return true;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t start = context.match->start(group, status);
    const int32_t end = context.match->end(group, status);
    if (U_FAILURE(status) || start < 0)
        return true;
    if (end > start && out.size() + std::size_t(end - start) > maxUnits)
        return false;
    const icu::UnicodeString text = context.match->group(group, status);
    if (U_SUCCESS(status))
        out += toU16(text);
    return true;
}

// The group that the name stands for, -1 for none; nothing once the paragraph's deadline has
// passed: a rule may name thousands of groups, and its templates look names up thousands of times.
std::optional<std::int32_t> namedGroupNumber(std::u16string_view name, const CheckContext& context,
                                             const RuleRecord& rule)
{
    const OUString text(name);
    const sal_Int32 number = text.toInt32();
    if (number != 0 || name == u"0")
        return number;
    if (Deadline* deadline = Deadline::current(); rule.namedGroupCount != 0 && deadline && deadline->passed())
        return std::nullopt;
    // The names were decoded once, at open, and are no longer than a name may be.
    for (std::uint32_t k = 0; k < rule.namedGroupCount; ++k)
        if (context.file->namedGroupName(rule.firstNamedGroup + k) == name)
            return static_cast<std::int32_t>(context.file->namedGroup(rule.firstNamedGroup + k).group);
    return -1;
}

// Expands "\g<name>" at index i (the backslash); answers the index to go on from, or npos when
// the group would make out longer than maxUnits or the deadline has passed.
std::size_t expandNamed(std::u16string& out, std::u16string_view pattern, std::size_t i, const CheckContext& context,
                        const RuleRecord& rule, std::size_t maxUnits)
{
    const std::size_t close = pattern.find(u'>', i + 3);
    if (close == std::u16string_view::npos)
    {
        out += u'g';
        return i + 2;
    }
    const auto group = namedGroupNumber(pattern.substr(i + 3, close - i - 3), context, rule);
    if (!group || !appendGroup(out, context, *group, maxUnits))
        return std::u16string_view::npos;
    return close + 1;
}

bool isDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }


OUString trimmed(std::u16string_view text) { return OUString(text).trim(); }

// What the errors of the paragraph hold so far.
struct ErrorTally
{
    std::size_t units = 0;
    bool full = false; // an error went past the paragraph's limits
};

// None when the suggestion program did not run to its end: its text is not what the rule suggests
// (an empty suggestion would say "delete the text"); none too for a text past the limit.
zvq::uno::Sequence<OUString> suggestions(const RuleRecord& rule, CheckContext& context, bool adapt, std::size_t& units)
{
    constexpr std::size_t Most = ErrorLimits::MaxSuggestionUnits;
    std::optional<std::u16string> text;
    if (rule.suggestionProgram)
    {
        bool cut = false;
        RuleValue value = runRuleProgram(context, rule.suggestionProgram, &cut);
        if (!cut)
            text = std::move(value.text);
    }
    else if (const auto pattern = context.file->poolString(rule.suggestionTemplate, Most))
    {
        if (*pattern == u"_")
            return {};
        text = expandTemplate(*pattern, context, rule, Most);
    }
    if (!text || text->size() > Most)
        return {};
    const auto pieces = splitPieces(*text);
    const std::size_t count = std::min(pieces.size(), ErrorLimits::MaxSuggestions);
    zvq::uno::Sequence<OUString> result(static_cast<sal_Int32>(count));
    OUString* out = result.getArray();
    for (std::size_t k = 0; k < count; ++k)
    {
        out[k] = OUString(adapt ? adaptCase(pieces[k], context.locale.Language.view()) : pieces[k]);
        units += std::size_t(out[k].getLength());
    }
    return result;
}

void setComments(linguistic2::SingleProofreadingError& error, const RuleRecord& rule, CheckContext& context,
                 std::size_t& units)
{
    constexpr std::size_t Most = ErrorLimits::MaxMessageUnits;
    std::optional<std::u16string> message;
    if (rule.messageProgram)
        message = runRuleProgram(context, rule.messageProgram).text;
    else if (const auto pattern = context.file->poolString(rule.messageTemplate, Most))
        message = expandTemplate(*pattern, context, rule, Most);
    // A message past the limit is refused as one whose program failed: empty comments.
    if (!message || message->size() > Most)
        message.emplace();
    message = std::u16string(OUString(*message).replaceAll(u"\\n", u"\n").view());
    const auto pieces = splitPieces(*message);
    error.ShortComment = trimmed(pieces.front());
    error.FullComment = trimmed(pieces.back());
    units += std::size_t(error.ShortComment.getLength()) + std::size_t(error.FullComment.getLength());
    if (error.FullComment.indexOf(u"://") < 0)
        return;
    com::kelt::varn::beans::PropertyValue link;
    link.Name = u"FullCommentURL";
    link.Value = zvq::uno::Any(error.FullComment);
    error.Properties = {link};
    error.FullComment = error.ShortComment;
}

// A pattern that the deadline kept from being read is given again in a later paragraph, one put
// off for want of time first in the next (compilePutOff); one too long to compile is refused
// before it is decoded.
bool compile(std::uint32_t index, RuleSet& ruleSet, Deadline& deadline)
{
    PatternEntry& entry = ruleSet.patterns[index];
    if (entry.compiled || (!entry.putOff && deadline.passed()))
        return entry.matcher != nullptr;
    const RuleRecord rule = ruleSet.file->rule(index);
    OUString text;
    if (auto known = ruleSet.identifiers.find(rule.pattern); known != ruleSet.identifiers.end())
        text = known->second;
    else if (auto decoded = patternText(*ruleSet.file, rule.pattern))
        text = OUString(*decoded);
    else
    {
        entry.compiled = true;
        return false;
    }
    Settling settling;
    entry.matcher = makeMatcher(text.view(), rule.flags & ~CaseAdaptationFlag, &settling, entry.putOff);
    entry.compiled = settling == Settling::Settled;
    if (settling == Settling::PutOff)
    {
        entry.putOff = true;
        ruleSet.putOffRules.push_back(index);
    }
    if (entry.matcher)
    {
        entry.identifier = text;
        ruleSet.identifiers.emplace(rule.pattern, std::move(text));
    }
    return entry.matcher != nullptr;
}

// The clock is read at every match, between the suggestions and the comments and after the
// comments: an error that the deadline interrupted is not reported.
void matchRule(const RuleRecord& rule, PatternEntry& entry, CheckContext& context,
               std::vector<linguistic2::SingleProofreadingError>& errors, ErrorTally& tally)
{
    icu::RegexMatcher& matcher = *entry.matcher;
    resetOn(matcher, context.text);
    context.match = &matcher;
    UErrorCode status = U_ZERO_ERROR;
    while (!context.deadline.passed() && findNext(matcher, status))
    {
        if (rule.conditionProgram && !runRuleProgram(context, rule.conditionProgram).truthy())
            continue;
        const auto group = static_cast<int32_t>(rule.errorGroup);
        UErrorCode groupStatus = U_ZERO_ERROR;
        const int32_t start = matcher.start(group, groupStatus);
        const int32_t end = matcher.end(group, groupStatus);
        if (U_FAILURE(groupStatus) || start < 0 || end < start)
            continue;
        if (errors.size() >= ErrorLimits::MaxErrors)
        {
            tally.full = true;
            break;
        }
        linguistic2::SingleProofreadingError error;
        error.ErrorStart = start;
        error.ErrorLength = end - start;
        error.ErrorType = ProofreadingError;
        error.RuleIdentifier = entry.identifier;
        const bool adapt = (rule.flags & CaseAdaptationFlag) && start < end && u_isupper(context.text[start]);
        std::size_t units = 0;
        error.Suggestions = suggestions(rule, context, adapt, units);
        if (context.deadline.passed())
            break;
        setComments(error, rule, context, units);
        if (context.deadline.passed())
            break;
        if (tally.units + units > ErrorLimits::MaxUnits)
        {
            tally.full = true;
            break;
        }
        tally.units += units;
        errors.push_back(std::move(error));
    }
    context.match = nullptr;
}

// What the last paragraph put off for want of time, compiled before any rule runs, whatever the
// rules before each take: rule patterns, table expressions and the host's own patterns.
void compilePutOff(RuleSet& ruleSet, CheckContext& context)
{
    for (const std::uint32_t index : std::exchange(ruleSet.putOffRules, {}))
        compile(index, ruleSet, context.deadline);
    // Tables are put off only through a host, which compiles them.
    const std::vector<std::uint32_t> tables = std::exchange(ruleSet.putOffTables, {});
    if (!context.host)
        return;
    for (const std::uint32_t table : tables)
        context.host->tableRegex(table);
    context.host->compilePutOff();
}

void logErrorsPastLimits(const RuleSet& ruleSet, std::size_t length, std::size_t errors)
{
    const std::string file(rtl::OUStringToOString(ruleSet.url, RTL_TEXTENCODING_UTF8).view());
    logWarning("paragraph of " + std::to_string(length) + " units ended after " + std::to_string(errors) +
               " errors, the most one paragraph may hold: rule file " + file);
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

std::optional<std::u16string> expandTemplate(std::u16string_view pattern, const CheckContext& context,
                                             const RuleRecord& rule, std::size_t maxUnits)
{
    std::u16string out;
    std::size_t i = 0;
    while (i < pattern.size())
    {
        if (out.size() > maxUnits)
            return std::nullopt;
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
            if (!appendGroup(out, context, group, maxUnits))
                return std::nullopt;
        }
        else if (next == u'g' && i + 2 < pattern.size() && pattern[i + 2] == u'<')
        {
            i = expandNamed(out, pattern, i, context, rule, maxUnits);
            if (i == std::u16string_view::npos)
                return std::nullopt;
        }
        else
        {
            out += next == u'n' ? u'\n' : next == u'r' ? u'\r' : next == u't' ? u'\t' : next;
            i += 2;
        }
    }
    if (out.size() > maxUnits)
        return std::nullopt;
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
    ErrorTally tally;
    compilePutOff(ruleSet, context);
    for (std::uint32_t index = 0; index < file.ruleCount() && !tally.full && !context.deadline.passed(); ++index)
    {
        const RuleRecord rule = file.rule(index);
        if (rule.trigramKey != 0 && !bits.test(rule.trigramKey))
            continue;
        if (!compile(index, ruleSet, context.deadline))
            continue;
        PatternEntry& entry = ruleSet.patterns[index];
        if (!ignoredRules.empty() && ignoredRules.count(std::u16string_view(entry.identifier)))
            continue;
        matchRule(rule, entry, context, errors, tally);
    }
    if (tally.full)
        logErrorsPastLimits(ruleSet, context.text.size(), errors.size());
    return errors;
}
} // namespace tamsel
