// The text a matcher made by makeMatcher runs over. ICU reads it in pieces of ChunkUnits units,
// and the deadline in force is read at every ReadEvery pieces: one step of ICU's engine may
// compare a back reference, a long literal or a loop's run over the whole text before its tick
// comes, so without this a tick could cost seconds. Once the deadline has passed, the pieces read
// hold no text that matches, and what the matcher finds after that is no match. Used on the
// checking thread; the text must outlive the matcher's use of it.
#pragma once

#include <unicode/regex.h>

#include <cstdint>
#include <string_view>

namespace tamsel
{
struct MatchText
{
    static constexpr int ChunkUnits = 256;
    static constexpr unsigned ReadEvery = 16;
};

// Sets the matcher on text, as RegexMatcher::reset does.
void resetOn(icu::RegexMatcher& matcher, std::u16string_view text);

// RegexMatcher::find and lookingAt, that answer no match once the deadline in force has passed.
bool findNext(icu::RegexMatcher& matcher, UErrorCode& status);
bool lookingAt(icu::RegexMatcher& matcher, UErrorCode& status);

// The pieces that matchers have read on this thread so far: what a match cost in text.
std::uint64_t piecesRead();
} // namespace tamsel
