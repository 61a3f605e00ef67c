#include "components/grammar/tamselcheck/IcuRegex.hpp"

#include <unicode/locid.h>

namespace tamsel
{
namespace
{
// Ticks of ICU's match engine per find (each some thousands of steps); far beyond what a sound
// rule needs on a paragraph.
constexpr int32_t TimeLimit = 200;
constexpr int32_t StackLimit = 1 << 20;

thread_local TickBudget* current = nullptr;

UBool U_CALLCONV chargeTick(const void*, int32_t)
{
    return current ? current->charge() : true;
}
} // namespace

TickBudget::TickBudget(std::uint64_t& ticks, std::uint64_t limit) : m_ticks(ticks), m_limit(limit), m_outer(current)
{
    current = this;
}

TickBudget::~TickBudget() { current = m_outer; }

std::unique_ptr<icu::RegexMatcher> makeMatcher(std::u16string_view pattern, std::uint32_t flags)
{
    UErrorCode status = U_ZERO_ERROR;
    auto matcher = std::make_unique<icu::RegexMatcher>(aliasText(pattern), flags, status);
    if (U_FAILURE(status))
        return nullptr;
    matcher->setTimeLimit(TimeLimit, status);
    matcher->setStackLimit(StackLimit, status);
    matcher->setMatchCallback(&chargeTick, nullptr, status);
    return U_SUCCESS(status) ? std::move(matcher) : nullptr;
}

std::u16string caseMapped(std::u16string_view text, bool upper)
{
    if (text.empty())
        return {};
    icu::UnicodeString mapped(text.data(), static_cast<int32_t>(text.size()));
    if (upper)
        mapped.toUpper(icu::Locale::getRoot());
    else
        mapped.toLower(icu::Locale::getRoot());
    return toU16(mapped);
}
} // namespace tamsel
