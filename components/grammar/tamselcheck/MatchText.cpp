#include "components/grammar/tamselcheck/MatchText.hpp"

#include "components/grammar/tamselcheck/IcuRegex.hpp"

#include <unicode/utext.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstring>

namespace tamsel
{
namespace
{
// A UText over UTF-16 text in pieces. context: the text; a: its length; b: the unit that fills
// the pieces once the deadline has passed, different in every clone, so that a back reference
// that compares two clones stops at once; pExtra: those pieces.
constexpr int32_t PieceCapacity = MatchText::ChunkUnits + 2;

const char16_t* textOf(const UText* ut) { return static_cast<const char16_t*>(ut->context); }

char16_t nextFiller()
{
    // Private use characters, which no rule names.
    thread_local unsigned count = 0;
    return static_cast<char16_t>(0xe000 + count++ % 0x1900);
}

// The piece around index: [start, limit) holds it (forward) or ends at or after it (backward),
// and never splits a surrogate pair.
void place(UText* ut, int64_t index, bool forward, bool filled)
{
    const int64_t length = ut->a;
    const char16_t* text = textOf(ut);
    index = std::clamp<int64_t>(index, 0, length);
    int64_t start = forward ? index : std::max<int64_t>(index - 1, 0);
    start -= start % MatchText::ChunkUnits;
    if (start >= length && length > 0)
        start = (length - 1) - (length - 1) % MatchText::ChunkUnits;
    int64_t limit = std::min<int64_t>(start + MatchText::ChunkUnits, length);
    if (limit < length && U16_IS_LEAD(text[limit - 1]) && U16_IS_TRAIL(text[limit]))
        ++limit;
    if (start > 0 && U16_IS_TRAIL(text[start]) && U16_IS_LEAD(text[start - 1]))
        --start;
    ut->chunkContents = filled ? static_cast<const UChar*>(ut->pExtra) : text + start;
    ut->chunkNativeStart = start;
    ut->chunkNativeLimit = limit;
    ut->chunkLength = static_cast<int32_t>(limit - start);
    ut->nativeIndexingLimit = ut->chunkLength;
    ut->chunkOffset = static_cast<int32_t>(std::clamp<int64_t>(index - start, 0, limit - start));
}

// Whether the deadline in force has passed, read at every few pieces.
bool pastDeadline()
{
    Deadline* deadline = Deadline::current();
    if (!deadline)
        return false;
    thread_local unsigned sinceReading = 0;
    if (deadline->cut())
        return true;
    return ++sinceReading % MatchText::ReadEvery == 0 && deadline->passed();
}

thread_local std::uint64_t pieces = 0;

UBool U_CALLCONV access(UText* ut, int64_t index, UBool forward)
{
    ++pieces;
    const bool inside = forward ? index >= 0 && index < ut->a : index > 0 && index <= ut->a;
    place(ut, index, forward, inside && pastDeadline() && ut->pExtra);
    return inside;
}

UText* U_CALLCONV cloneText(UText* dest, const UText* src, UBool deep, UErrorCode* status);

int64_t U_CALLCONV nativeLength(UText* ut) { return ut->a; }

int32_t U_CALLCONV extract(UText* ut, int64_t start, int64_t limit, UChar* dest, int32_t capacity, UErrorCode* status)
{
    if (U_FAILURE(*status))
        return 0;
    if (capacity < 0 || (!dest && capacity > 0) || start < 0 || start > limit)
    {
        *status = start < 0 || start > limit ? U_INDEX_OUTOFBOUNDS_ERROR : U_ILLEGAL_ARGUMENT_ERROR;
        return 0;
    }
    const int64_t length = ut->a;
    const char16_t* text = textOf(ut);
    // Code point boundaries, as ICU's own UTF-16 texts take them.
    auto boundary = [&](int64_t at) {
        if (at >= length)
            return length;
        return at > 0 && U16_IS_TRAIL(text[at]) && U16_IS_LEAD(text[at - 1]) ? at - 1 : at;
    };
    const int64_t from = boundary(start);
    const int32_t count = static_cast<int32_t>(boundary(limit) - from);
    const int32_t copied = std::min(count, capacity);
    if (copied > 0)
        std::memcpy(dest, text + from, std::size_t(copied) * sizeof(UChar));
    place(ut, from + copied, true, false);
    // Terminated when there is room, as ICU's texts do.
    if (count < capacity)
        dest[count] = 0;
    else
        *status = count == capacity ? U_STRING_NOT_TERMINATED_WARNING : U_BUFFER_OVERFLOW_ERROR;
    return count;
}

int64_t U_CALLCONV offsetToNative(const UText* ut) { return ut->chunkNativeStart + ut->chunkOffset; }

int32_t U_CALLCONV nativeToOffset(const UText* ut, int64_t index)
{
    return static_cast<int32_t>(index - ut->chunkNativeStart);
}

const UTextFuncs Funcs = {
    sizeof(UTextFuncs), 0, 0, 0, cloneText, nativeLength, access, extract, nullptr, nullptr, offsetToNative,
    nativeToOffset, nullptr, nullptr, nullptr, nullptr};

// A text in pieces; with filler when ICU reads it (its clones), without for the one given to it,
// which it only clones.
UText* setUp(UText* ut, const char16_t* text, int64_t length, int64_t index, bool filler, UErrorCode* status)
{
    ut = utext_setup(ut, filler ? PieceCapacity * int32_t(sizeof(UChar)) : 0, status);
    if (U_FAILURE(*status))
        return ut;
    ut->pFuncs = &Funcs;
    ut->context = text;
    ut->a = length;
    if (filler)
    {
        ut->b = nextFiller();
        std::fill_n(static_cast<UChar*>(ut->pExtra), PieceCapacity, static_cast<UChar>(ut->b));
    }
    place(ut, index, true, false);
    return ut;
}

UText* U_CALLCONV cloneText(UText* dest, const UText* src, UBool deep, UErrorCode* status)
{
    if (U_FAILURE(*status))
        return dest;
    if (deep)
    {
        *status = U_UNSUPPORTED_ERROR;
        return dest;
    }
    return setUp(dest, textOf(src), src->a, src->chunkNativeStart + src->chunkOffset, true, status);
}

// A match found after the deadline passed may be made of filler.
bool beforeDeadline()
{
    const Deadline* deadline = Deadline::current();
    return !deadline || !deadline->cut();
}
} // namespace

void resetOn(icu::RegexMatcher& matcher, std::u16string_view text)
{
    UText ut = UTEXT_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    // An empty text still needs an address that is no null.
    static const char16_t Nothing = 0;
    UText* opened = setUp(&ut, text.empty() ? &Nothing : text.data(), int64_t(text.size()), 0, false, &status);
    // The matcher keeps a pointer to the string it is reset on, so the empty one outlives it.
    static const icu::UnicodeString Empty;
    if (U_SUCCESS(status))
        matcher.reset(opened);
    else
        matcher.reset(Empty);
    utext_close(&ut);
}

bool findNext(icu::RegexMatcher& matcher, UErrorCode& status)
{
    return matcher.find(status) && U_SUCCESS(status) && beforeDeadline();
}

bool lookingAt(icu::RegexMatcher& matcher, UErrorCode& status)
{
    return matcher.lookingAt(status) && U_SUCCESS(status) && beforeDeadline();
}

std::uint64_t piecesRead() { return pieces; }
} // namespace tamsel
