/*
 * Reads a regular expression step by step as ICU's parser would, without compiling it, and records
 * it as a flat list of tokens plus a list of steps for its bracket expressions. Scanner turns
 * UTF-16 units into characters and resolves quoting, escapes and free-spacing comments. Reader
 * matches each character against a state table, whose rows name an action, a state to push and the
 * state to go to. The actions append to one PatternReading and may pull more characters from the
 * scanner themselves. A reading that fails keeps what it had gathered, and lookups of character
 * names are bounded by count, estimated time and an optional deadline.
 */
#include "components/grammar/tamselcheck/PatternReader.hpp"

#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/NameTable.hpp"

#include <unicode/uchar.h>
#include <unicode/uregex.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <span>
#include <string>

namespace tamsel
{
namespace
{
// Negative, so that it collides with no code point; the scanner also uses it to mark its
// one-character lookahead as empty.
constexpr std::int32_t EndOfPattern = -1;

// The end marker is no code point, so it is ruled out before ICU is asked.
bool isPatternWhiteSpace(std::int32_t c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_PATTERN_WHITE_SPACE); }

// ICU's escapes take ASCII digits only.
std::int32_t asciiDigit(std::int32_t c, int8_t radix) { return c >= 0 && c < 0x80 ? u_digit(c, radix) : -1; }
std::int32_t octalDigit(std::int32_t c) { return asciiDigit(c, 8); }

// ICU's escape reader for the escapes it takes whole (\uhhhh, \x{h}, \cX, \n and the like), on
// UTF-16 units from offset, the unit after the backslash. -1, offset unchanged, when it fails.
std::int32_t unescapeAt(std::u16string_view text, std::size_t& offset)
{
    // Kept so that a failed escape can put offset back; the callers tell failure by the unchanged
    // offset or by -1.
    const std::size_t start = offset;
    const std::size_t length = text.size();
    if (offset >= length)
        return -1;
    std::int32_t c = text[offset++];
    // minDigits stays 0 for an escape that is not numeric, which is what selects the second half
    // of the function.
    int minDigits = 0, maxDigits = 0, digits = 0, bitsPerDigit = 4;
    bool braces = false;
    std::int64_t result = 0;
    switch (c)
    {
    case u'u': minDigits = maxDigits = 4; break;
    case u'U': minDigits = maxDigits = 8; break;
    case u'x':
        minDigits = 1;
        if (offset < length && text[offset] == u'{')
        {
            ++offset;
            braces = true;
            maxDigits = 8;
        }
        else
            maxDigits = 2;
        break;
    default:
        // An octal escape has used its first digit as the escape character, so the count starts at
        // 1: "\101" gives 1, then 8, then 65, the letter A.
        if (octalDigit(c) >= 0)
        {
            minDigits = 1;
            maxDigits = 3;
            digits = 1;
            bitsPerDigit = 3;
            result = octalDigit(c);
        }
    }
    if (minDigits != 0)
    {
        while (offset < length && digits < maxDigits)
        {
            c = text[offset];
            // The radix is 16 for four bits a digit and 8 for three, so a digit outside the radix
            // ends the number instead of failing it.
            const std::int32_t digit = asciiDigit(c, int8_t(1 << bitsPerDigit));
            if (digit < 0)
                break;
            // Held in 64 bits, as eight hex digits reach 0xFFFFFFFF, which a signed 32-bit value
            // could not hold; the range check below then refuses it.
            result = (result << bitsPerDigit) | digit;
            ++offset;
            ++digits;
        }
        // The closing brace is the unit that ended the digits, so eight digits leave none for it.
        if (digits < minDigits || (braces && c != u'}'))
        {
            offset = start;
            return -1;
        }
        if (braces)
            ++offset;
        // Nothing above U+10FFFF is a character; the escape fails as a whole and offset goes back
        // to its start.
        if (result >= 0x110000)
        {
            offset = start;
            return -1;
        }
        // A lead surrogate joins a trail surrogate written after it, escaped or not.
        if (offset < length && U16_IS_LEAD(result))
        {
            std::size_t ahead = offset + 1;
            std::int32_t next = text[offset];
            if (next == u'\\' && ahead < length)
                next = unescapeAt(text.substr(0, std::min(ahead + 11, length)), ahead);
            if (next >= 0 && U16_IS_TRAIL(next))
            {
                offset = ahead;
                result = U16_GET_SUPPLEMENTARY(result, next);
            }
        }
        return static_cast<std::int32_t>(result);
    }
    switch (c)
    {
    case u'a': return 0x07;
    case u'b': return 0x08;
    case u'e': return 0x1b;
    case u'f': return 0x0c;
    case u'n': return 0x0a;
    case u'r': return 0x0d;
    case u't': return 0x09;
    case u'v': return 0x0b;
    default: break;
    }
    // A control escape keeps the low five bits of the character after the "c": "\cA" gives 0x41 &
    // 0x1f, which is 1. A surrogate pair counts as one character here.
    if (c == u'c' && offset < length)
    {
        c = text[offset++];
        if (U16_IS_LEAD(c) && offset < length && U16_IS_TRAIL(text[offset]))
            c = U16_GET_SUPPLEMENTARY(c, text[offset++]);
        return 0x1f & c;
    }
    // An escaped character without a meaning of its own stands for itself, a surrogate pair being
    // taken whole.
    if (U16_IS_LEAD(c) && offset < length && U16_IS_TRAIL(text[offset]))
        return U16_GET_SUPPLEMENTARY(c, text[offset++]);
    return c;
}

// One character as ICU's parser gets it: quoted when \Q...\E or an escape made it.
struct PatternChar
{
    // The end of the pattern is delivered as a character too, so that the state table can have
    // rows for it.
    std::int32_t c = EndOfPattern;
    bool quoted = false;
    // Offset in UTF-16 units where the scan for this character began; in free spacing that can be
    // the start of white space or a comment skipped before it.
    std::size_t at = 0;
};

// ICU's character scanner: quote mode, escapes, and in free spacing white space and comments
// from "#" to CR, LF, NEL or U+2028.
class Scanner
{
public:
    // A literal pattern starts in quote mode, and m_literal keeps "\E" from ending it, so each of
    // its characters comes out quoted.
    Scanner(std::u16string_view pattern, bool literal) : m_pattern(pattern), m_quoting(literal), m_literal(literal) {}

    // Delivers one character, looping while it meets only the marks of quote mode. The flags come
    // from the caller on each call, as "(?x)" and the closing of a group can switch free spacing
    // in the middle of a pattern.
    void next(PatternChar& out, std::uint32_t flags)
    {
        for (;;)
        {
            // A peeked character has already moved m_next past itself, so its own offset was kept
            // in m_peekAt.
            out.at = m_peek == EndOfPattern ? m_next : m_peekAt;
            out.c = nextLow();
            out.quoted = false;
            if (m_quoting)
            {
                out.quoted = true;
                // The end of the pattern leaves quote mode as well and is scanned again, so that
                // it arrives unquoted. A quoted end would match the Quoted row of Term as a
                // literal and the pattern would not finish.
                if ((out.c == u'\\' && peekLow() == u'E' && !m_literal) || out.c == EndOfPattern)
                {
                    m_quoting = false;
                    nextLow();
                    continue;
                }
            }
            else if (m_afterBackslash)
                m_afterBackslash = false;
            else
            {
                // Spaces go before escapes are looked at, so a backslash that follows white space
                // is still seen as the start of an escape.
                if (flags & UREGEX_COMMENTS)
                    skipSpace(out);
                if (out.c == u'\\' && !escape(out))
                    continue;
            }
            break;
        }
        // Suppression lasts for the one character just delivered, whichever way it was scanned.
        m_eolComments = true;
    }

    // The next character, unscanned: what ICU reads the digits of a back reference with.
    std::int32_t peekLow()
    {
        // The lookahead holds one character. At the end of the pattern it looks empty again and is
        // read anew, which does no harm, as reading there moves nothing.
        if (m_peek == EndOfPattern)
        {
            m_peekAt = m_next;
            m_peek = nextLow();
        }
        return m_peek;
    }
    std::int32_t nextLow()
    {
        if (m_peek != EndOfPattern)
        {
            const std::int32_t c = m_peek;
            m_peek = EndOfPattern;
            return c;
        }
        if (m_next >= m_pattern.size())
            return EndOfPattern;
        UChar32 c;
        // Joins a surrogate pair into one code point and moves m_next past it; an unpaired
        // surrogate comes out as it is.
        U16_NEXT(m_pattern.data(), m_next, m_pattern.size(), c);
        return c;
    }

    // After "(?" a "#" opens a comment group, not a comment, for one character.
    void suppressComments() { m_eolComments = false; }
    bool failed() const { return m_failed; }

private:
    // Leaves in out the first character that is neither white space nor part of a comment, or the
    // end of the pattern.
    void skipSpace(PatternChar& out)
    {
        while (out.c != EndOfPattern)
        {
            if (out.c == u'#' && m_eolComments)
            {
                do
                    out.c = nextLow();
                while (out.c != EndOfPattern && out.c != u'\r' && out.c != u'\n' && out.c != 0x85 && out.c != 0x2028);
            }
            // The line end that closed a comment is itself pattern white space, so the loop goes
            // on past it and takes a further comment the same way.
            if (!isPatternWhiteSpace(out.c))
                break;
            out.c = nextLow();
        }
    }

    // At a backslash: false when it entered quote mode and the scan goes on.
    bool escape(PatternChar& out)
    {
        // Taken before the peek, which moves m_next; the escape reader needs the offset just after
        // the backslash.
        const std::size_t after = m_next;
        const std::int32_t next = peekLow();
        // These escapes are read whole here and come out as one quoted character. Others, such as
        // "\p" or "\d", are left to the parser's Backslash and SetEscape states.
        if (next >= 0 && next < 0x80 && std::u16string_view(u"acefnrtuUx").find(char16_t(next)) != std::u16string_view::npos)
        {
            nextLow();
            out.quoted = true;
            std::size_t end = after;
            out.c = unescapeAt(m_pattern, end);
            // An unchanged offset means that the escape was malformed. The reader checks the mark
            // before it acts on the character.
            m_failed |= end == after;
            m_next = end;
        }
        else if (next == u'0')
        {
            // \0 and up to three octal digits, as long as the value stays below 256.
            out.c = 0;
            nextLow();
            for (int digits = 0; digits < 3; ++digits)
            {
                const std::int32_t digit = octalDigit(peekLow());
                if (digit < 0)
                {
                    m_failed |= digits == 0;
                    break;
                }
                // The digit that would pass 255 is only peeked at, so it stays for the next scan:
                // "\0777" gives 7, then 63, and as 63 * 8 + 7 is 511, the last 7 becomes a
                // character of its own.
                if (out.c * 8 + digit > 0xff)
                    break;
                out.c = out.c * 8 + digit;
                nextLow();
            }
            out.quoted = true;
        }
        else if (next == u'Q')
        {
            // The backslash and the Q are both used up; returning false makes next() fetch the
            // first quoted character.
            m_quoting = true;
            nextLow();
            return false;
        }
        else
            m_afterBackslash = true;
        // In the last case the backslash itself is delivered unquoted, for the state table to
        // match, and the character after it will come through raw.
        return true;
    }

    std::u16string_view m_pattern;
    std::size_t m_next = 0;
    // Lookahead of one character, EndOfPattern when empty. Whoever moves m_next directly, as
    // escape() does, must have emptied it first.
    std::int32_t m_peek = EndOfPattern;
    std::size_t m_peekAt = 0;
    bool m_quoting;
    bool m_literal;
    // Set when a plain backslash was delivered. The next character then skips the handling of
    // spaces and escapes, so "\\" is an escaped backslash rather than the start of another escape,
    // and "\#" keeps its "#" in free spacing.
    bool m_afterBackslash = false;
    bool m_eolComments = true;
    // Never cleared once set; the reading ends at the first malformed escape.
    bool m_failed = false;
};

// The parser's states and actions, named after ICU's state table.
enum State : std::uint8_t
{
    // Term expects an operand, ExprQuant allows a quantifier on the operand just read, and
    // ExprCont is where no further quantifier may follow. ErrorDeath and Pop are no real states:
    // read() acts on them at once.
    Start, Term, ExprQuant, ExprCont, OpenParenQuant, OpenParenQuant2, OpenParen, OpenParenExtended,
    OpenParenLookbehind, ParenComment, ParenFlag, NamedCapture, QuantStar, QuantPlus, QuantOpt,
    IntervalOpen, IntervalLower, IntervalUpper, IntervalType, Backslash, NamedBackref, NamedBackref2,
    NamedBackref3, SetOpen, SetOpen2, SetPosix, SetStart, SetStartDash, SetStartAmp, SetAfterLit,
    SetAfterSet, SetAfterRange, SetAfterOp, SetSetAmp, SetLitAmp, SetSetDash, SetRangeDash, SetRangeAmp,
    SetLitDash, SetLitDashEscape, SetEscape, SetFinish, ErrorDeath, Pop, NoState
};

enum Action : std::uint8_t
{
    None, Failure, LiteralChar, Item, SetBegin, OrOperator, CloseParen, PatFinish, IntervalInit,
    SuppressComments, OpenCapture, OpenGroup, OpenLookAround, BeginMatchMode, MatchMode, SetMatchMode,
    MatchModeParen, Star, LazyStar, PossessiveStar, Plus, LazyPlus, PossessivePlus, Opt, LazyOpt,
    PossessiveOpt, LowerDigit, UpperDigit, IntervalSame, Interval, LazyInterval, PossessiveInterval, NamedChar,
    Property, BackRef, EscapedLiteral, NamedBackRef, SetNegate, SetPosixProp, SetLiteral, SetLiteralEscaped,
    SetEnd, SetUnion, SetDifference1, SetIntersection1, SetDifference2, SetIntersection2, SetAddDash,
    SetAddAmp, SetRange, SetNamedRange, SetNamedChar, SetProp, SetClass, SetDone
};

// A row's character class: a character below 127, or one of these.
constexpr std::int16_t RuleChar = 128; // anything but * ? + [ ( ) { } ^ $ | \ .
// The values from 128 up cannot be mistaken for the ASCII characters that other rows match.
constexpr std::int16_t Digit = 129;
constexpr std::int16_t Letter = 130;
constexpr std::int16_t Eof = 253;
constexpr std::int16_t Quoted = 254;
constexpr std::int16_t Default = 255;

// One transition. Rows of a state are tried in order and the first match wins, so Default has to
// come last. The action sees the character that matched, since the next one is fetched only after
// it.
struct Row
{
    std::int16_t match;
    bool next; // take the next character after the action
    State to;
    // Where a later Pop returns to: pushed at an opening parenthesis or bracket, it decides what
    // may follow the closing one.
    State push;
    Action action;
};

constexpr Row R(std::int16_t match, bool next, State to, State push = NoState, Action action = None)
{
    return {match, next, to, push, action};
}
// Short form for a row that pushes nothing; State and Action being distinct enums, the type of the
// fourth argument picks the overload.
constexpr Row R(std::int16_t match, bool next, State to, Action action) { return {match, next, to, NoState, action}; }

constexpr Row StartRows[] = {R(Default, false, Term)};
// A quoted character is an operand whatever it is; without its row it would fall to Default and
// fail, as the rows for characters refuse quoted ones. Quantifiers have no row here, so one with
// nothing before it fails. "[" pushes SetFinish, which runs once the outermost bracket has closed.
constexpr Row TermRows[] = {
    R(Quoted, true, ExprQuant, LiteralChar), R(RuleChar, true, ExprQuant, LiteralChar),
    R('[', true, SetOpen, SetFinish, SetBegin), R('(', true, OpenParen), R('.', true, ExprQuant, Item),
    R('^', true, ExprQuant, Item), R('$', true, ExprQuant, Item), R('\\', true, Backslash),
    R('|', true, Term, OrOperator), R(')', true, Pop, CloseParen), R(Eof, false, Term, PatFinish),
    R(Default, false, ErrorDeath, Failure)};
// "(" has its own path here because a comment group may stand between an operand and its
// quantifier: in "a(?#x)*" the comment pushes ExprQuant, so the star still applies to the "a". If
// it is no comment, the path joins that of an ordinary group.
constexpr Row ExprQuantRows[] = {R('*', true, QuantStar), R('+', true, QuantPlus), R('?', true, QuantOpt),
                                 R('{', true, IntervalOpen, IntervalInit), R('(', true, OpenParenQuant),
                                 R(Default, false, ExprCont)};
// No quantifier is accepted, so the second star of "a**" reaches Term, which refuses it.
constexpr Row ExprContRows[] = {R('|', true, Term, OrOperator), R(')', true, Pop, CloseParen),
                                R(Default, false, Term)};
constexpr Row OpenParenQuantRows[] = {R('?', true, OpenParenQuant2, SuppressComments), R(Default, false, OpenParen)};
constexpr Row OpenParenQuant2Rows[] = {R('#', true, ParenComment, ExprQuant), R(Default, false, OpenParenExtended)};
constexpr Row OpenParenRows[] = {R('?', true, OpenParenExtended, SuppressComments),
                                 R(Default, false, Term, ExprQuant, OpenCapture)};
// A group pushes ExprQuant and may be repeated, a lookaround pushes ExprCont and may not. The flag
// letters are not taken here, so that BeginMatchMode can prepare the flags before ParenFlag
// handles the same letter.
constexpr Row OpenParenExtendedRows[] = {
    R(':', true, Term, ExprQuant, OpenGroup), R('>', true, Term, ExprQuant, OpenGroup),
    R('=', true, Term, ExprCont, OpenLookAround), R('!', true, Term, ExprCont, OpenLookAround),
    R('<', true, OpenParenLookbehind), R('#', true, ParenComment, Term),
    R('i', false, ParenFlag, BeginMatchMode), R('d', false, ParenFlag, BeginMatchMode),
    R('m', false, ParenFlag, BeginMatchMode), R('s', false, ParenFlag, BeginMatchMode),
    R('u', false, ParenFlag, BeginMatchMode), R('w', false, ParenFlag, BeginMatchMode),
    R('x', false, ParenFlag, BeginMatchMode), R('-', false, ParenFlag, BeginMatchMode),
    R('(', true, ErrorDeath, Failure), R('{', true, ErrorDeath, Failure), R(Default, false, ErrorDeath, Failure)};
// "(?<" begins a lookbehind or a named group; the character after it decides.
constexpr Row OpenParenLookbehindRows[] = {R('=', true, Term, ExprCont, OpenLookAround),
                                           R('!', true, Term, ExprCont, OpenLookAround),
                                           R(Letter, false, NamedCapture), R(Default, false, ErrorDeath, Failure)};
constexpr Row ParenCommentRows[] = {R(')', true, Pop), R(Eof, false, ErrorDeath, Failure),
                                    R(Default, true, ParenComment)};
// "(?i)" pushes nothing, as it opens no group, while "(?i:" opens one that has a closing
// parenthesis to return from.
constexpr Row ParenFlagRows[] = {
    R('i', true, ParenFlag, MatchMode), R('d', true, ParenFlag, MatchMode), R('m', true, ParenFlag, MatchMode),
    R('s', true, ParenFlag, MatchMode), R('u', true, ParenFlag, MatchMode), R('w', true, ParenFlag, MatchMode),
    R('x', true, ParenFlag, MatchMode), R('-', true, ParenFlag, MatchMode), R(')', true, Term, SetMatchMode),
    R(':', true, Term, ExprQuant, MatchModeParen), R(Default, false, ErrorDeath, Failure)};
constexpr Row NamedCaptureRows[] = {R(Letter, true, NamedCapture), R(Digit, true, NamedCapture),
                                    R('>', true, Term, ExprQuant, OpenCapture), R(Default, false, ErrorDeath, Failure)};
// Only a "+" or "?" directly after the star belongs to it. Otherwise the star is recorded when the
// character after it is already current, and that character is left for ExprCont.
constexpr Row QuantStarRows[] = {R('+', true, ExprCont, PossessiveStar), R('?', true, ExprCont, LazyStar),
                                 R(Default, false, ExprCont, Star)};
constexpr Row QuantPlusRows[] = {R('+', true, ExprCont, PossessivePlus), R('?', true, ExprCont, LazyPlus),
                                 R(Default, false, ExprCont, Plus)};
constexpr Row QuantOptRows[] = {R('+', true, ExprCont, PossessiveOpt), R('?', true, ExprCont, LazyOpt),
                                R(Default, false, ExprCont, Opt)};
constexpr Row IntervalOpenRows[] = {R(Digit, false, IntervalLower), R(Default, false, ErrorDeath, Failure)};
// "{2}" ends through IntervalSame and "{2,}" through IntervalUpper without a digit; "{,3}" has
// failed before, as IntervalOpen wants a digit first.
constexpr Row IntervalLowerRows[] = {R(Digit, true, IntervalLower, LowerDigit), R(',', true, IntervalUpper),
                                     R('}', true, IntervalType, IntervalSame), R(Default, false, ErrorDeath, Failure)};
constexpr Row IntervalUpperRows[] = {R(Digit, true, IntervalUpper, UpperDigit), R('}', true, IntervalType),
                                     R(Default, false, ErrorDeath, Failure)};
constexpr Row IntervalTypeRows[] = {R('?', true, ExprCont, LazyInterval), R('+', true, ExprCont, PossessiveInterval),
                                    R(Default, false, ExprCont, Interval)};
// The assertions A, B, b, G, Z and z go to Term, so they take no quantifier, unlike the classes,
// which go to ExprQuant. For N, p and P the letter stays current, because their actions scan on
// from it and leave the character after the closing brace.
constexpr Row BackslashRows[] = {
    R('A', true, Term, Item), R('B', true, Term, Item), R('b', true, Term, Item), R('G', true, Term, Item),
    R('Z', true, Term, Item), R('z', true, Term, Item), R('d', true, ExprQuant, Item), R('D', true, ExprQuant, Item),
    R('h', true, ExprQuant, Item), R('H', true, ExprQuant, Item), R('R', true, ExprQuant, Item),
    R('S', true, ExprQuant, Item), R('s', true, ExprQuant, Item), R('v', true, ExprQuant, Item),
    R('V', true, ExprQuant, Item), R('W', true, ExprQuant, Item), R('w', true, ExprQuant, Item),
    R('X', true, ExprQuant, Item), R('k', true, NamedBackref), R('N', false, ExprQuant, NamedChar),
    R('p', false, ExprQuant, Property), R('P', false, ExprQuant, Property), R(Digit, true, ExprQuant, BackRef),
    R(Eof, false, ErrorDeath, Failure), R(Default, true, ExprQuant, EscapedLiteral)};
constexpr Row NamedBackrefRows[] = {R('<', true, NamedBackref2), R(Default, false, ErrorDeath, Failure)};
constexpr Row NamedBackref2Rows[] = {R(Letter, true, NamedBackref3), R(Default, false, ErrorDeath, Failure)};
constexpr Row NamedBackref3Rows[] = {R(Letter, true, NamedBackref3), R(Digit, true, NamedBackref3),
                                     R('>', true, ExprQuant, NamedBackRef), R(Default, false, ErrorDeath, Failure)};
// At ":" the action tries a whole "[:name:]". SetPosix then tells the outcome from the current
// character: "]" when it was one, ":" when the scan was put back and the bracket is an ordinary
// set.
constexpr Row SetOpenRows[] = {R('^', true, SetOpen2, SetNegate), R(':', false, SetPosix, SetPosixProp),
                               R(Default, false, SetOpen2)};
// A "]" directly after "[" or "[^" is a literal, so "[]a]" holds "]" and "a".
constexpr Row SetOpen2Rows[] = {R(']', true, SetAfterLit, SetLiteral), R(Default, false, SetStart)};
constexpr Row SetPosixRows[] = {R(']', true, Pop, SetEnd), R(':', false, SetStart),
                                R(Default, false, ErrorDeath, Failure)};
constexpr Row SetStartRows[] = {R(']', true, Pop, SetEnd), R('[', true, SetOpen, SetAfterSet, SetUnion),
                                R('\\', true, SetEscape), R('-', true, SetStartDash), R('&', true, SetStartAmp),
                                R(Default, true, SetAfterLit, SetLiteral)};
constexpr Row SetStartDashRows[] = {R('-', false, ErrorDeath, Failure), R(Default, false, SetAfterLit, SetAddDash)};
constexpr Row SetStartAmpRows[] = {R('&', false, ErrorDeath, Failure), R(Default, false, SetAfterLit, SetAddAmp)};
// After a literal a "-" is still undecided: it may begin a range, be half of "--" or be a plain
// dash, which SetLitDash settles from the next character.
constexpr Row SetAfterLitRows[] = {R(']', true, Pop, SetEnd), R('[', true, SetOpen, SetAfterSet, SetUnion),
                                   R('-', true, SetLitDash), R('&', true, SetLitAmp), R('\\', true, SetEscape),
                                   R(Eof, false, ErrorDeath, Failure), R(Default, true, SetAfterLit, SetLiteral)};
constexpr Row SetAfterSetRows[] = {R(']', true, Pop, SetEnd), R('[', true, SetOpen, SetAfterSet, SetUnion),
                                   R('-', true, SetSetDash), R('&', true, SetSetAmp), R('\\', true, SetEscape),
                                   R(Eof, false, ErrorDeath, Failure), R(Default, true, SetAfterLit, SetLiteral)};
// After a range or a class a single "-" cannot begin another range, so in "[\d-x]" the dash is
// added as a character.
constexpr Row SetAfterRangeRows[] = {R(']', true, Pop, SetEnd), R('[', true, SetOpen, SetAfterSet, SetUnion),
                                     R('-', true, SetRangeDash), R('&', true, SetRangeAmp), R('\\', true, SetEscape),
                                     R(Eof, false, ErrorDeath, Failure), R(Default, true, SetAfterLit, SetLiteral)};
// An operator needs a right-hand side, so a "]" directly after "--" or "&&" fails.
constexpr Row SetAfterOpRows[] = {R('[', true, SetOpen, SetAfterSet, SetUnion), R(']', false, ErrorDeath, Failure),
                                  R('\\', true, SetEscape), R(Default, true, SetAfterLit, SetLiteral)};
// A single "&" or "-" is an operator only between a set and a following "[", as in
// "[[a-z]&[aeiou]]". In "[a&[b]]" it comes after a literal and is added as a character.
constexpr Row SetSetAmpRows[] = {R('[', true, SetOpen, SetAfterSet, SetIntersection1),
                                 R('&', true, SetAfterOp, SetIntersection2), R(Default, false, SetAfterLit, SetAddAmp)};
constexpr Row SetLitAmpRows[] = {R('&', true, SetAfterOp, SetIntersection2), R(Default, false, SetAfterLit, SetAddAmp)};
constexpr Row SetSetDashRows[] = {R('[', true, SetOpen, SetAfterSet, SetDifference1),
                                  R('-', true, SetAfterOp, SetDifference2), R(Default, false, SetAfterLit, SetAddDash)};
constexpr Row SetRangeDashRows[] = {R('-', true, SetAfterOp, SetDifference2),
                                    R(Default, false, SetAfterLit, SetAddDash)};
constexpr Row SetRangeAmpRows[] = {R('&', true, SetAfterOp, SetIntersection2),
                                   R(Default, false, SetAfterLit, SetAddAmp)};
// A dash before "]" or "[" is a literal and the bracket is left for the next state; any other
// character but "-" and a backslash ends the range.
constexpr Row SetLitDashRows[] = {R('-', true, SetAfterOp, SetDifference2), R('[', false, SetAfterLit, SetAddDash),
                                  R(']', false, SetAfterLit, SetAddDash), R('\\', true, SetLitDashEscape),
                                  R(Default, true, SetAfterRange, SetRange)};
// A class cannot end a range, so "[a-\d]" fails, while a named character or an escaped one can.
constexpr Row SetLitDashEscapeRows[] = {
    R('s', false, ErrorDeath, Failure), R('S', false, ErrorDeath, Failure), R('w', false, ErrorDeath, Failure),
    R('W', false, ErrorDeath, Failure), R('d', false, ErrorDeath, Failure), R('D', false, ErrorDeath, Failure),
    R('N', false, SetAfterRange, SetNamedRange), R(Default, true, SetAfterRange, SetRange)};
// The state after each kind fixes what a following "-" means: a property counts as a set and may
// be followed by a difference, a class does not, and a named character may begin a range.
constexpr Row SetEscapeRows[] = {
    R('p', false, SetAfterSet, SetProp), R('P', false, SetAfterSet, SetProp), R('N', false, SetAfterLit, SetNamedChar),
    R('s', true, SetAfterRange, SetClass), R('S', true, SetAfterRange, SetClass), R('w', true, SetAfterRange, SetClass),
    R('W', true, SetAfterRange, SetClass), R('d', true, SetAfterRange, SetClass), R('D', true, SetAfterRange, SetClass),
    R('h', true, SetAfterRange, SetClass), R('H', true, SetAfterRange, SetClass), R('v', true, SetAfterRange, SetClass),
    R('V', true, SetAfterRange, SetClass), R(Default, true, SetAfterLit, SetLiteralEscaped)};
// The character after the closing bracket is already current by now, so it is not taken again.
constexpr Row SetFinishRows[] = {R(Default, false, ExprQuant, SetDone)};

std::span<const Row> rowsOf(State state)
{
    switch (state)
    {
    case Start: return StartRows;
    case Term: return TermRows;
    case ExprQuant: return ExprQuantRows;
    case ExprCont: return ExprContRows;
    case OpenParenQuant: return OpenParenQuantRows;
    case OpenParenQuant2: return OpenParenQuant2Rows;
    case OpenParen: return OpenParenRows;
    case OpenParenExtended: return OpenParenExtendedRows;
    case OpenParenLookbehind: return OpenParenLookbehindRows;
    case ParenComment: return ParenCommentRows;
    case ParenFlag: return ParenFlagRows;
    case NamedCapture: return NamedCaptureRows;
    case QuantStar: return QuantStarRows;
    case QuantPlus: return QuantPlusRows;
    case QuantOpt: return QuantOptRows;
    case IntervalOpen: return IntervalOpenRows;
    case IntervalLower: return IntervalLowerRows;
    case IntervalUpper: return IntervalUpperRows;
    case IntervalType: return IntervalTypeRows;
    case Backslash: return BackslashRows;
    case NamedBackref: return NamedBackrefRows;
    case NamedBackref2: return NamedBackref2Rows;
    case NamedBackref3: return NamedBackref3Rows;
    case SetOpen: return SetOpenRows;
    case SetOpen2: return SetOpen2Rows;
    case SetPosix: return SetPosixRows;
    case SetStart: return SetStartRows;
    case SetStartDash: return SetStartDashRows;
    case SetStartAmp: return SetStartAmpRows;
    case SetAfterLit: return SetAfterLitRows;
    case SetAfterSet: return SetAfterSetRows;
    case SetAfterRange: return SetAfterRangeRows;
    case SetAfterOp: return SetAfterOpRows;
    case SetSetAmp: return SetSetAmpRows;
    case SetLitAmp: return SetLitAmpRows;
    case SetSetDash: return SetSetDashRows;
    case SetRangeDash: return SetRangeDashRows;
    case SetRangeAmp: return SetRangeAmpRows;
    case SetLitDash: return SetLitDashRows;
    case SetLitDashEscape: return SetLitDashEscapeRows;
    case SetEscape: return SetEscapeRows;
    case SetFinish: return SetFinishRows;
    // ErrorDeath, Pop and NoState have no rows; read() resolves the first two before it would look
    // any up.
    default: return {};
    }
}

bool matches(const Row& row, const PatternChar& c)
{
    switch (row.match)
    {
    case Default: return true;
    case Eof: return c.c == EndOfPattern;
    case Quoted: return c.quoted;
    default: break;
    }
    // Quoting strips a character of its syntax, so a quoted one matches only Default and Quoted,
    // which were decided above.
    if (c.quoted || c.c == EndOfPattern)
        return false;
    switch (row.match)
    {
    // Characters beyond ASCII are settled first, so the narrowing to one unit loses nothing. A "]"
    // outside brackets is absent from the list and so counts as a literal.
    case RuleChar: return c.c >= 0x80 || std::u16string_view(u"*?+[(){}^$|\\.").find(char16_t(c.c)) == std::u16string_view::npos;
    case Digit: return c.c >= u'0' && c.c <= u'9';
    case Letter: return (c.c >= u'a' && c.c <= u'z') || (c.c >= u'A' && c.c <= u'Z');
    default: return c.c == row.match;
    }
}

constexpr std::uint32_t AllFlags = UREGEX_CANON_EQ | UREGEX_CASE_INSENSITIVE | UREGEX_COMMENTS | UREGEX_DOTALL |
                                   UREGEX_MULTILINE | UREGEX_UWORD | UREGEX_ERROR_ON_UNKNOWN_ESCAPES |
                                   UREGEX_UNIX_LINES | UREGEX_LITERAL;
// ICU's parser keeps its pushed states on a stack of this size.
constexpr int StateStackSize = 100;

// Runs the state table over one pattern and gathers the result in m_out. It serves a single
// read(), as the result is moved out at the end.
class Reader
{
public:
    Reader(std::u16string_view pattern, std::uint32_t flags, Deadline* deadline)
        : m_scanner(pattern, flags & UREGEX_LITERAL), m_flags(flags), m_deadline(deadline)
    {
    }

    PatternReading read()
    {
        // Unknown flags and canonical equivalence are refused before the first character, with the
        // stop put at offset 0.
        if ((m_flags & ~AllFlags) || (m_flags & UREGEX_CANON_EQ))
            return fail(0);
        m_scanner.next(m_c, m_flags);
        State state = Start;
        for (;;)
        {
            // Checked on entry to each round because actions, pop() and the scanner only set
            // marks. A character from a malformed escape is thus refused before any action sees
            // it.
            if (m_scanner.failed() || !m_out.readable)
                return fail(m_c.at);
            const Row* row = nullptr;
            for (const Row& candidate : rowsOf(state))
                if (matches(candidate, m_c))
                {
                    row = &candidate;
                    break;
                }
            // act() ends the loop at the end of the pattern, or when names may no longer be looked
            // up.
            if (!row || !act(row->action))
                break;
            if (row->push != NoState && !push(row->push))
                return fail(m_c.at);
            // Fetched after the action, so that flags the action changed, such as free spacing
            // restored by a ")", already hold for this character.
            if (row->next)
                m_scanner.next(m_c, m_flags);
            state = row->to == Pop ? pop() : row->to;
            if (state == ErrorDeath)
                return fail(m_c.at);
        }
        if (m_scanner.failed() || !m_out.readable)
            return fail(m_c.at);
        return std::move(m_out);
    }

private:
    // Marks the reading as failed and notes where, but keeps the tokens and steps gathered so far
    // for whoever prices a partial reading.
    PatternReading fail(std::size_t at)
    {
        m_out.readable = false;
        m_out.stoppedAt = at;
        return std::move(m_out);
    }

    bool push(State state)
    {
        // m_depth is the index of the top, and pushing starts at slot 1, so 99 states fit; the
        // hundredth push is refused and the depth put back.
        if (++m_depth >= StateStackSize)
        {
            --m_depth;
            return false;
        }
        m_stack[std::size_t(m_depth)] = state;
        return true;
    }

    State pop()
    {
        const State state = m_stack[std::size_t(m_depth)];
        // Going below the bottom means a close without an open. The depth is reset so that the
        // index stays valid, and read() stops at its next check.
        if (--m_depth < 0)
        {
            m_depth = 0;
            m_out.readable = false;
        }
        return state;
    }

    bool caseBlind() const { return m_flags & UREGEX_CASE_INSENSITIVE; }

    // Appends a token stamped with the current character's offset and the case flag in force.
    // Where a row acts without taking its character, as for a plain "*", that offset is already
    // the one after the operator, so callers that need another place overwrite it.
    PatternToken& token(PatternToken::Kind kind)
    {
        PatternToken& t = m_out.tokens.emplace_back();
        t.kind = kind;
        t.at = static_cast<std::uint32_t>(m_c.at);
        t.caseBlind = caseBlind();
        return t;
    }

    // Greedy and lazy forms give the same token; only the possessive one is told apart.
    void quantifier(PatternToken::Repeat repeat, bool possessive)
    {
        PatternToken& t = token(PatternToken::Quantifier);
        t.repeat = repeat;
        t.possessive = possessive;
    }

    // The flags given are what the matching ")" puts back, so each Open token has one entry in
    // m_parens until its Close.
    void open(PatternToken::Group group, std::uint32_t restored)
    {
        m_parens.push_back(restored);
        token(PatternToken::Open).group = group;
    }

    SetStep& step(SetStep::Kind kind)
    {
        SetStep& s = m_out.steps.emplace_back();
        s.kind = kind;
        s.caseBlind = caseBlind();
        return s;
    }

    // Remembers the character as a possible start of a range. The "-" and "&" added as Char steps
    // do not do so and leave the earlier value standing.
    void setLiteral(std::int32_t c)
    {
        step(SetStep::Literal).first = char32_t(c);
        m_lastSetLiteral = c;
    }

    // A range from the last literal of a set, as ICU checks it.
    void setRange(std::int32_t last)
    {
        if (m_lastSetLiteral < 0 || m_lastSetLiteral > last)
        {
            m_out.readable = false;
            return;
        }
        // The start was already recorded as a Literal, so "[a-z]" yields a Literal a and then a
        // Range from a to z. Equal ends are accepted, reversed ones are not.
        SetStep& s = step(SetStep::Range);
        s.first = char32_t(m_lastSetLiteral);
        s.last = char32_t(last);
    }

    // A property's name; one that names a character is a use of that name, looked up as ICU
    // looks it up (namedByProperty). False when the reading ends at it.
    bool name(std::u16string text, std::uint32_t& index)
    {
        const std::int32_t named = namedByProperty(text);
        // names and namedBy grow together, so one index serves both; the name is stored even when
        // it ends the reading.
        m_out.names.push_back(std::move(text));
        m_out.namedBy.push_back(named);
        index = static_cast<std::uint32_t>(m_out.names.size() - 1);
        return m_out.readable && !stopped();
    }

    // The character that a property of a name names, else -1. ICU takes its value only of
    // invariant characters, drops blanks at either end and makes each run of them one, and looks
    // nothing up past 127 characters; it finds a name by its extended spelling too. A property of
    // a name without a value, or with one that names no character, stops ICU's compile: the
    // pattern is not read. (One read as set syntax is refused unread.)
    std::int32_t namedByProperty(std::u16string_view text)
    {
        // -1 here is no failure but means an ordinary property, which is left to be built as a
        // set.
        if (propertyOf(text) != UCHAR_NAME || m_out.nameHoldsSetSyntax)
            return -1;
        const std::size_t equals = text.find(u'=');
        if (equals == std::u16string_view::npos || equals + 1 == text.size() || !std::all_of(text.begin(), text.end(), invariant))
        {
            m_out.readable = false;
            return -1;
        }
        if (!countNameUse())
            return -1;
        // The value as ICU would compare it: "  LATIN   SMALL " becomes "LATIN SMALL". Leading
        // blanks and repeats are dropped in the loop, the last blank after it, and a zero unit
        // ends the value as in a C string.
        std::string value;
        for (const char16_t unit : text.substr(equals + 1))
        {
            if (unit == 0)
                break;
            if (unit == u' ' && (value.empty() || value.back() == ' '))
                continue;
            // Tested before appending, so 127 characters fit and one more stops the reading.
            if (value.size() >= 127)
            {
                m_out.readable = false;
                return -1;
            }
            value += static_cast<char>(unit);
        }
        if (!value.empty() && value.back() == ' ')
            value.pop_back();
        const std::int32_t c = lookUp(std::move(value), U_EXTENDED_CHAR_NAME);
        // When the reading was cut by the deadline, -1 says nothing about the name, so the pattern
        // is not called unreadable for it.
        if (c < 0 && !stopped())
            m_out.readable = false;
        return c;
    }

    // The characters that ICU's conversion to its invariant character set takes.
    static bool invariant(char16_t unit)
    {
        if (unit >= 0x80)
            return false;
        return unit < 0x20 ? unit != 0x0a : std::u16string_view(u"!#$@[\\]^`{|}~").find(unit) == std::u16string_view::npos;
    }

    // A use of a name: false, and the reading ends, past the names it may look up.
    bool countNameUse()
    {
        // Counts the use before it is looked up, but compares the time of the earlier ones; the
        // lookup that passes the time limit is therefore still made, and the next use ends the
        // reading.
        if (++m_out.namedChars <= MaxNamedChars && m_out.namedCharNanos <= MostNamedCharNanos)
            return true;
        m_out.tooManyNamedChars = true;
        return false;
    }

    // The character of the name, looked up once and priced at each use; -1 when it names none,
    // and when the deadline given had passed before its lookup, where the reading ends.
    std::int32_t lookUp(std::string name, UCharNameChoice choice)
    {
        // The kind of lookup is part of the key, since the same text may be found under one kind
        // and not under the other. Entries start as -1, so a name that names nothing is remembered
        // as well.
        auto [known, fresh] = m_namedChars.try_emplace({choice, std::move(name)}, -1);
        if (fresh)
        {
            if (m_deadline && m_deadline->passed())
            {
                m_out.cut = true;
                return -1;
            }
            ++m_out.namesLookedUp;
            known->second = characterNamed(known->first.second, choice);
        }
        // Charged on repeats too, although only the first use does a lookup here, because ICU
        // looks the name up each time.
        if (known->second >= 0)
            m_out.namedCharNanos += nameLookupNanos(char32_t(known->second));
        return known->second;
    }

    // The reading ended by a limit rather than by a fault in the pattern; callers use it to leave
    // readable as it is.
    bool stopped() const { return m_out.tooManyNamedChars || m_out.cut; }

    // After "\p" or "\P": "{name}", the name read to the first "}", quoted or not.
    bool scanProperty(std::uint32_t& index, bool& negated)
    {
        // Starts with the "p" or "P" as the current character and, on success, leaves the one
        // after the "}". A form without braces, such as "\pL", returns false.
        negated = m_c.c == u'P';
        m_scanner.next(m_c, m_flags);
        if (m_c.c != u'{')
            return false;
        std::u16string text;
        for (;;)
        {
            m_scanner.next(m_c, m_flags);
            if (m_c.c == u'}')
                break;
            if (m_c.c == EndOfPattern)
                return false;
            appendChar(text, m_c.c);
        }
        if (!name(std::move(text), index))
            return false;
        m_scanner.next(m_c, m_flags);
        return true;
    }

    // After "\N": "{name}" of a character, which ICU looks up at each use and the reading once.
    std::int32_t scanNamedChar()
    {
        // Counted before the braces are checked, so a malformed use counts as well.
        if (!countNameUse())
            return -1;
        m_scanner.next(m_c, m_flags);
        if (m_c.c != u'{')
            return -1;
        std::string text;
        for (;;)
        {
            m_scanner.next(m_c, m_flags);
            if (m_c.c == u'}')
                break;
            // Up to 99 ASCII characters are taken; a longer name, another character or a missing
            // brace gives -1 without a lookup.
            if (m_c.c == EndOfPattern || m_c.c >= 0x80 || text.size() >= 99)
                return -1;
            text += static_cast<char>(m_c.c);
        }
        const std::int32_t c = lookUp(std::move(text), U_UNICODE_CHAR_NAME);
        if (c >= 0)
            m_scanner.next(m_c, m_flags);
        return c;
    }

    // A named character in a set, given to add once ICU has looked it up.
    void namedChar(void (Reader::*add)(std::int32_t))
    {
        // The step is added only after the scan, through a member pointer, so that one routine
        // serves both a literal and the end of a range.
        const std::int32_t c = scanNamedChar();
        if (c < 0 && !stopped())
            m_out.readable = false;
        else
            (this->*add)(c);
    }

    // At ":" after "[": "[:name:]" or "[:^name:]" when a ":]" closes it before a quoted
    // character; otherwise the scan returns to the ":".
    void scanPosixProperty()
    {
        // A copy of the scanner and of the current character is enough to undo the attempt, as
        // nothing is recorded before the name has closed.
        const Scanner saved = m_scanner;
        const PatternChar savedChar = m_c;
        m_scanner.next(m_c, m_flags);
        bool negated = false;
        if (m_c.c == u'^')
        {
            negated = true;
            m_scanner.next(m_c, m_flags);
        }
        std::u16string text;
        bool closed = false;
        for (;;)
        {
            // The first character joins the name untested, even if it is a ":"; only from the
            // second on can ":]" close it.
            appendChar(text, m_c.c);
            m_scanner.next(m_c, m_flags);
            if (m_c.quoted || m_c.c == EndOfPattern)
                break;
            if (m_c.c == u':')
            {
                m_scanner.next(m_c, m_flags);
                // A ":" followed by anything else gives the attempt up, so in "[:a:b]" the scan
                // returns and the colons are read as literals.
                closed = m_c.c == u']';
                break;
            }
        }
        if (!closed)
        {
            m_scanner = saved;
            m_c = savedChar;
            return;
        }
        // ICU reads the name inside "[\p{" and "}]", where a brace ends the property early.
        m_out.nameHoldsSetSyntax |= text.find(u'}') != std::u16string::npos;
        std::uint32_t index = 0;
        if (!name(std::move(text), index))
            return;
        SetStep& s = step(SetStep::Property);
        s.negated = negated;
        s.name = index;
    }

    static void appendChar(std::u16string& text, std::int32_t c)
    {
        // Drops the end marker, which scanPosixProperty may pass when the pattern stops early.
        if (c < 0 || c > 0x10ffff)
            return;
        if (c > 0xffff)
        {
            text += U16_LEAD(c);
            text += U16_TRAIL(c);
        }
        else
            text += char16_t(c);
    }

    // Carries out one row's action on the current character. False ends the reading; a fault in
    // the pattern only clears readable, so the row's push and move are still made before read()
    // notices.
    bool act(Action action)
    {
        switch (action)
        {
        case None: break;
        case Failure: m_out.readable = false; break;
        case LiteralChar: token(PatternToken::Item); break;
        // Letters arrive here only from the Backslash state, as a plain "A" is a LiteralChar;
        // testing the letter alone is therefore enough to know an assertion.
        case Item:
            // "^" and "$", or after a backslash one of "ABbGZz": matches no character.
            token(PatternToken::Item).zeroWidth =
                !m_c.quoted && m_c.c >= 0 && m_c.c < 0x80 && std::string_view("^$ABbGZz").find(char(m_c.c)) != std::string_view::npos;
            break;
        // Under this flag a letter without a meaning as an escape is an error, while escaped
        // punctuation stays a literal.
        case EscapedLiteral:
            if ((m_flags & UREGEX_ERROR_ON_UNKNOWN_ESCAPES) &&
                ((m_c.c >= u'a' && m_c.c <= u'z') || (m_c.c >= u'A' && m_c.c <= u'Z')))
                m_out.readable = false;
            token(PatternToken::Item);
            break;
        case OrOperator: token(PatternToken::Alternation); break;
        case CloseParen:
            if (m_parens.empty())
            {
                m_out.readable = false;
                break;
            }
            // Restored before the Close token is made, so Open and Close carry the outer case
            // flag: in "(?i:a)b" only the "a" is case-blind.
            m_flags = m_parens.back();
            m_parens.pop_back();
            token(PatternToken::Close);
            break;
        case PatFinish:
            // Groups still open at the end make the pattern unreadable, although the table has no
            // objection to "(a".
            m_out.readable = m_parens.empty();
            return false;
        case IntervalInit:
            m_low = 0;
            // -1 stands for no upper bound, as in "{2,}".
            m_high = -1;
            break;
        case SuppressComments: m_scanner.suppressComments(); break;
        case OpenCapture: open(PatternToken::Capture, m_flags); ++m_groups; break;
        case OpenGroup: open(PatternToken::NonCapture, m_flags); break;
        case OpenLookAround: open(PatternToken::LookAround, m_flags); break;
        case BeginMatchMode:
            // The letters edit a copy that starts from the flags in force, so a flag not mentioned
            // keeps its value.
            m_newFlags = m_flags;
            m_setFlag = true;
            break;
        case MatchMode: matchMode(); break;
        // No entry is pushed for "(?i)"; its effect ends when the enclosing group closes and
        // restores older flags, or with the pattern.
        case SetMatchMode: m_flags = m_newFlags; break;
        case MatchModeParen:
            open(PatternToken::NonCapture, m_flags);
            m_flags = m_newFlags;
            break;
        case Star: quantifier(PatternToken::Star, false); break;
        case LazyStar: quantifier(PatternToken::Star, false); break;
        case PossessiveStar: quantifier(PatternToken::Star, true); break;
        case Plus: quantifier(PatternToken::Plus, false); break;
        case LazyPlus: quantifier(PatternToken::Plus, false); break;
        case PossessivePlus: quantifier(PatternToken::Plus, true); break;
        case Opt: quantifier(PatternToken::Optional, false); break;
        case LazyOpt: quantifier(PatternToken::Optional, false); break;
        case PossessiveOpt: quantifier(PatternToken::Optional, true); break;
        case LowerDigit: addDigit(m_low); break;
        case UpperDigit:
            // Turns the "none" mark into 0 before the first digit; otherwise "{2,3}" would compute
            // -1 * 10 + 3, which is -7, and not 3.
            m_high = std::max<std::int64_t>(m_high, 0);
            addDigit(m_high);
            break;
        case IntervalSame: m_high = m_low; break;
        case Interval:
        case LazyInterval: quantifier(PatternToken::Counted, false); break;
        case PossessiveInterval: quantifier(PatternToken::Counted, true); break;
        case NamedChar:
            if (scanNamedChar() < 0 && !stopped())
                m_out.readable = false;
            token(PatternToken::Item);
            break;
        case Property:
        {
            // Saved before the scan, which moves the current character past the "}".
            const std::uint32_t at = static_cast<std::uint32_t>(m_c.at);
            const bool blind = caseBlind();
            std::uint32_t index = 0;
            bool negated = false;
            if (!scanProperty(index, negated))
            {
                // The scan returns false both for a malformed property and for a limit reached;
                // only the first makes the pattern unreadable.
                m_out.readable &= stopped();
                break;
            }
            PatternToken& t = m_out.tokens.emplace_back();
            t.kind = PatternToken::Property;
            t.at = at;
            t.caseBlind = blind;
            t.negated = negated;
            t.name = index;
            break;
        }
        case BackRef: backReference(); break;
        case NamedBackRef: token(PatternToken::BackReference); break;
        case SetBegin:
            // Reached only for an outermost "[". Nested brackets add steps to the same run, opened
            // by Union, Difference or Intersection, so one Set token covers them all.
            m_setFirst = m_out.steps.size();
            m_setAt = static_cast<std::uint32_t>(m_c.at);
            m_setCaseBlind = caseBlind();
            step(SetStep::Begin);
            break;
        case SetNegate: step(SetStep::Negate); break;
        case SetPosixProp: scanPosixProperty(); break;
        case SetLiteral: setLiteral(m_c.c); break;
        case SetLiteralEscaped:
            if ((m_flags & UREGEX_ERROR_ON_UNKNOWN_ESCAPES) &&
                ((m_c.c >= u'a' && m_c.c <= u'z') || (m_c.c >= u'A' && m_c.c <= u'Z')))
                m_out.readable = false;
            setLiteral(m_c.c);
            break;
        case SetEnd: step(SetStep::End); break;
        case SetUnion: step(SetStep::Union); break;
        case SetDifference1: step(SetStep::Difference); break;
        case SetIntersection1: step(SetStep::Intersection); break;
        case SetDifference2: step(SetStep::Minus); break;
        case SetIntersection2: step(SetStep::And); break;
        case SetAddDash: step(SetStep::Char).first = u'-'; break;
        case SetAddAmp: step(SetStep::Char).first = u'&'; break;
        case SetRange: setRange(m_c.c); break;
        case SetNamedRange: namedChar(&Reader::setRange); break;
        case SetNamedChar: namedChar(&Reader::setLiteral); break;
        case SetProp:
        {
            // The same scan as outside brackets, but it yields a step of the set rather than a
            // token.
            std::uint32_t index = 0;
            bool negated = false;
            if (!scanProperty(index, negated))
            {
                m_out.readable &= stopped();
                break;
            }
            SetStep& s = step(SetStep::Property);
            s.negated = negated;
            s.name = index;
            break;
        }
        case SetClass: step(SetStep::Class).first = char32_t(m_c.c); break;
        case SetDone:
        {
            // The current character is already the one after the bracket, so place and case flag
            // are replaced by those saved at the "[". For "[a-z]" the count is 4: Begin, Literal,
            // Range and End.
            PatternToken& t = token(PatternToken::Set);
            t.at = m_setAt;
            t.caseBlind = m_setCaseBlind;
            t.first = static_cast<std::uint32_t>(m_setFirst);
            t.count = static_cast<std::uint32_t>(m_out.steps.size() - m_setFirst);
            break;
        }
        }
        // Past the names it may look up, or once the deadline has passed, the reading ends.
        return !stopped();
    }

    void matchMode()
    {
        std::uint32_t bit = 0;
        switch (m_c.c)
        {
        case u'i': bit = UREGEX_CASE_INSENSITIVE; break;
        case u'd': bit = UREGEX_UNIX_LINES; break;
        case u'm': bit = UREGEX_MULTILINE; break;
        case u's': bit = UREGEX_DOTALL; break;
        case u'w': bit = UREGEX_UWORD; break;
        case u'x': bit = UREGEX_COMMENTS; break;
        // Letters after the dash clear flags instead of setting them, so "(?i-m)" turns case
        // blindness on and multiline off. The dash itself has no bit and changes nothing, and
        // neither does "u".
        case u'-': m_setFlag = false; break;
        default: break;
        }
        if (m_setFlag)
            m_newFlags |= bit;
        else
            m_newFlags &= ~bit;
    }

    void addDigit(std::int64_t& value)
    {
        // Checked after each digit, and the reading stops at the first value past the 32-bit
        // range, so the 64-bit product cannot overflow.
        value = value * 10 + (m_c.c - u'0');
        if (value > INT32_MAX)
            m_out.readable = false;
    }

    // ICU takes further digits for as long as the number names a group opened so far.
    void backReference()
    {
        std::int64_t group = 0;
        for (std::int32_t c = m_c.c;;)
        {
            group = group * 10 + (c - u'0');
            // With one group open "\12" is a reference to group 1 followed by the literal 2; with
            // twelve it is group 12. Stopping here also keeps the number from growing without
            // bound.
            if (group >= m_groups)
                break;
            c = m_scanner.peekLow();
            // A character that is no digit has only been peeked at and remains for the next scan.
            if (c < u'0' || c > u'9')
                break;
            m_scanner.nextLow();
        }
        token(PatternToken::BackReference);
    }

    Scanner m_scanner;
    PatternChar m_c;
    // The flags in force at the current place; groups and inline flags change them during the
    // reading.
    std::uint32_t m_flags;
    std::uint32_t m_newFlags = 0;
    bool m_setFlag = true;
    std::vector<std::uint32_t> m_parens; // the flags each open group restores
    // Groups opened so far, numbered and named alike, counted at the opening, so a reference
    // inside a group may name it.
    std::int64_t m_groups = 0;
    std::int64_t m_low = 0;
    std::int64_t m_high = -1;
    std::int32_t m_lastSetLiteral = -1; // ICU keeps it across sets
    std::size_t m_setFirst = 0;
    std::uint32_t m_setAt = 0;
    bool m_setCaseBlind = false;
    std::array<State, StateStackSize> m_stack{};
    int m_depth = 0;
    // May be null, which means no time limit; looked at only before a new name is looked up.
    Deadline* m_deadline;
    std::map<std::pair<UCharNameChoice, std::string>, std::int32_t> m_namedChars; // looked up: the character, or -1
    PatternReading m_out;
};
} // namespace

// Each call uses a reader of its own. The reader holds only a view of the pattern, which has to
// stay alive during the call.
PatternReading readPattern(std::u16string_view pattern, std::uint32_t flags, Deadline* deadline)
{
    return Reader(pattern, flags, deadline).read();
}

UProperty propertyOf(std::u16string_view name)
{
    std::string ascii;
    // Only the part before "=" names the property: "Script=Tamil" asks for "Script". Without a "="
    // the whole text is taken.
    for (const char16_t unit : name.substr(0, name.find(u'=')))
    {
        // Property names are ASCII, so any other unit means that there is no such property, and
        // the cast below stays exact.
        if (unit >= 0x80)
            return UCHAR_INVALID_CODE;
        ascii += static_cast<char>(unit);
    }
    return u_getPropertyEnum(ascii.c_str());
}
} // namespace tamsel
