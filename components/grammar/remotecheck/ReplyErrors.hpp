// lingucomponent::remote::ReplyErrors: the error records that a remote checker keeps from one
// reply, as its parseResponse builds them. A paragraph holds few errors, so what one answer keeps
// is bounded by its paragraph, not by what the server sends: one record per range (the first),
// and no more records than the paragraph has UTF-16 units and one. Used for one reply on the
// thread that reads it.
#pragma once

#include "components/grammar/remotecheck/ResultCache.hpp"

#include <set>
#include <utility>

namespace lingucomponent::remote
{
class ReplyErrors
{
public:
    explicit ReplyErrors(sal_Int32 textLength);

    // Whether a record of the range would be kept; asked before the record is built.
    bool wants(sal_Int32 start, sal_Int32 length) const;
    // No more records are kept: the rest of the reply need not be read.
    bool full() const { return m_errors.size() >= m_most; }
    // Keeps the record when its range is wanted.
    void add(com::kelt::varn::linguistic2::SingleProofreadingError error);
    ErrorList take() { return std::move(m_errors); }

private:
    const std::size_t m_most;
    std::set<std::pair<sal_Int32, sal_Int32>> m_ranges;
    ErrorList m_errors;
};
} // namespace lingucomponent::remote
