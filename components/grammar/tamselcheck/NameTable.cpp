/*
 * Builds an index from names to characters and answers lookups from it, leaving to ICU what the
 * index lacks. All names lie end to end in one string, and the entries, sorted by name, refer to
 * it by offset. The first names() call builds the index and the price data in a function-local
 * static, so concurrent callers wait for one build. namesPrepared reads only a flag and starts no
 * build.
 */
#include "components/grammar/tamselcheck/NameTable.hpp"

#include "components/grammar/tamselcheck/PatternReader.hpp"

#include <algorithm>
#include <atomic>

namespace tamsel
{
namespace
{
std::atomic<bool> namesBuilt{false};
} // namespace

NameTable::NameTable(const icu::UnicodeSet& computed)
{
    icu::UnicodeSet listed(computed);
    listed.complement();
    UErrorCode status = U_ZERO_ERROR;
    // The enumeration's limit is exclusive, hence the + 1.
    for (int32_t r = 0; U_SUCCESS(status) && r < listed.getRangeCount(); ++r)
        u_enumCharNames(listed.getRangeStart(r), listed.getRangeEnd(r) + 1, &NameTable::add, this,
                        U_UNICODE_CHAR_NAME, &status);
    std::sort(m_entries.begin(), m_entries.end(),
              [this](const Entry& a, const Entry& b) { return nameOf(a) < nameOf(b); });
}

std::int32_t NameTable::find(const std::string& name) const
{
    std::string upper(name.c_str());
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    const auto found = std::lower_bound(m_entries.begin(), m_entries.end(), upper,
                                        [this](const Entry& e, const std::string& key) { return nameOf(e) < key; });
    return found != m_entries.end() && nameOf(*found) == upper ? found->c : -1;
}

UBool U_CALLCONV NameTable::add(void* context, UChar32 c, UCharNameChoice, const char* name, int32_t length)
{
    auto& table = *static_cast<NameTable*>(context);
    // The offset is the string's size before the append; unlike a pointer, it survives
    // reallocation.
    table.m_entries.push_back({std::uint32_t(table.m_names.size()), std::uint32_t(length), c});
    table.m_names.append(name, std::size_t(length));
    return true;
}

// Members are built in declaration order: computed must come first, as before keeps a reference to
// it.
Names::Names()
    : computed(computedNames())
    , before(computed)
    , table(computed)
{
    namesBuilt = true;
}

const Names& names()
{
    static const Names built;
    return built;
}

std::int32_t characterNamed(const std::string& name, UCharNameChoice choice)
{
    if (const std::int32_t c = names().table.find(name); c >= 0)
        return c;
    UErrorCode status = U_ZERO_ERROR;
    const UChar32 c = u_charFromName(choice, name.c_str(), &status);
    return U_SUCCESS(status) ? c : -1;
}

void prepareNames() { names(); }

bool namesPrepared() { return namesBuilt; }
} // namespace tamsel
