/*
 * Keeps a short list of answers in order of use. Both lookup and storing go through locate, which
 * moves a hit to the front, so the entry at the back is the one to drop.
 */
#include "components/grammar/remotecheck/ResultCache.hpp"

#include <algorithm>

namespace lingucomponent::remote
{
ResultCache::Entries::iterator ResultCache::locate(const rtl::OString& body)
{
    auto found = std::find_if(m_entries.begin(), m_entries.end(),
                              [&](const auto& entry) { return entry.first.view() == body.view(); });
    // Splicing relinks the node without copying it, and the iterator stays valid for the caller.
    if (found != m_entries.end())
        m_entries.splice(m_entries.begin(), m_entries, found);
    return found;
}

std::optional<ErrorList> ResultCache::find(const rtl::OString& body)
{
    auto found = locate(body);
    if (found == m_entries.end())
        return std::nullopt;
    return found->second;
}

void ResultCache::store(const rtl::OString& body, ErrorList errors)
{
    auto found = locate(body);
    if (found != m_entries.end())
    {
        found->second = std::move(errors);
        return;
    }
    // Only a new body can make the list grow, so dropping one entry is enough: the eleventh body
    // pushes out the one unused for longest.
    m_entries.emplace_front(body, std::move(errors));
    if (m_entries.size() > Capacity)
        m_entries.pop_back();
}
} // namespace lingucomponent::remote
