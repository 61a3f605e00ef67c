/*
 * Collects one reply's errors, dropping repeated ranges and stopping at a limit set by the
 * paragraph's length.
 */
#include "components/grammar/remotecheck/ReplyErrors.hpp"

#include <algorithm>

namespace lingucomponent::remote
{
// A length of 12 allows 13 records; a negative length counts as 0 and allows one. Adding after the
// cast keeps the largest length from overflowing.
ReplyErrors::ReplyErrors(sal_Int32 textLength) : m_most(static_cast<std::size_t>(std::max(textLength, 0)) + 1) {}

bool ReplyErrors::wants(sal_Int32 start, sal_Int32 length) const
{
    return !full() && !m_ranges.contains({start, length});
}

void ReplyErrors::add(com::kelt::varn::linguistic2::SingleProofreadingError error)
{
    if (!wants(error.ErrorStart, error.ErrorLength))
        return;
    m_ranges.emplace(error.ErrorStart, error.ErrorLength);
    m_errors.push_back(std::move(error));
}
} // namespace lingucomponent::remote
