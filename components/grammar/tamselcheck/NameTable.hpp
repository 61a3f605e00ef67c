// ICU's table of names turned round: each name it holds with its character, so that the reading
// finds a name in a binary search. Built once for the process together with where ICU finds each
// name (NamePrices.hpp), by the first thread that asks (where a rule file is first read), and only
// read after: any thread.
#pragma once

#include "components/grammar/tamselcheck/NamePrices.hpp"

#include <unicode/uchar.h>
#include <unicode/uniset.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel
{
// The names ICU does not compute, each with its character: the reading finds a name here in a
// binary search where ICU's lookup expands the names of its table in code point order, hundreds
// of microseconds for a late one, or walks the syllables. Read-only once built.
class NameTable
{
public:
    explicit NameTable(const icu::UnicodeSet& computed);

    // The character of the name as ICU's lookup reads it (in upper case, to its first NUL), or
    // -1 when the table does not hold it.
    std::int32_t find(const std::string& name) const;

private:
    struct Entry
    {
        std::uint32_t at;
        std::uint32_t length;
        UChar32 c;
    };

    static UBool U_CALLCONV add(void* context, UChar32 c, UCharNameChoice, const char* name, int32_t length);

    std::string_view nameOf(const Entry& e) const { return std::string_view(m_names).substr(e.at, e.length); }

    std::string m_names;
    std::vector<Entry> m_entries;
};

// Both built once for the process, together: up to a tenth of a second and a few megabytes.
struct Names
{
    Names();
    Names(const Names&) = delete;
    const icu::UnicodeSet computed;
    const NamedBefore before;
    const NameTable table;
};

// The process's names, built at the first call.
const Names& names();

// The character ICU's lookup finds for the name, or -1: from the table of names, else (a name
// ICU computes, one in angle brackets, or none) by ICU's own lookup.
std::int32_t characterNamed(const std::string& name, UCharNameChoice choice);
} // namespace tamsel
