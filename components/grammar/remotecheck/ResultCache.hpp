// lingucomponent::remote::ResultCache: the last answers of a remote checker, request body to
// error records, least recently used first out. Not locked: its owner holds the linguistic mutex.
#pragma once

#include "platform/componentrt/Linguistic2.hpp"

#include <list>
#include <optional>
#include <vector>

namespace lingucomponent::remote
{
using ErrorList = std::vector<com::kelt::varn::linguistic2::SingleProofreadingError>;

class ResultCache
{
public:
    static constexpr std::size_t Capacity = 10;

    // A copy of the list stored for the body, which becomes the most recently used.
    std::optional<ErrorList> find(const rtl::OString& body);
    void store(const rtl::OString& body, ErrorList errors);
    void clear() { m_entries.clear(); }

private:
    using Entries = std::list<std::pair<rtl::OString, ErrorList>>; // most recently used first
    Entries::iterator locate(const rtl::OString& body);

    Entries m_entries;
};
} // namespace lingucomponent::remote
