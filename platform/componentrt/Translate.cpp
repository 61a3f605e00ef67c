/*
 * Supplies the untranslated message text: Create ignores its arguments, and get ignores the
 * locale.
 */
#include "platform/componentrt/Translate.hpp"

namespace Translate
{
std::locale Create(std::string_view, const LanguageTag&) { return std::locale::classic(); }

rtl::OUString get(TranslateId id, const std::locale&)
{
    // A message without English text gives an empty string.
    return rtl::OUString::fromUtf8(id.mpEnglish ? id.mpEnglish : "");
}
} // namespace Translate
