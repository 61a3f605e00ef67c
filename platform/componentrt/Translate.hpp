// The office core's message translation. The stand-in carries no translations: every message
// comes back in English, whatever the language asked for.
#pragma once

#include "platform/componentrt/LanguageTag.hpp"

#include <locale>
#include <string_view>

// A message: its id and its English text.
struct TranslateId
{
    const char* mpId;
    const char* mpEnglish;
};

namespace Translate
{
// The messages of a translation domain in a language.
COMPONENTRT_PUBLIC std::locale Create(std::string_view domain, const LanguageTag& tag);
COMPONENTRT_PUBLIC rtl::OUString get(TranslateId id, const std::locale& locale);
} // namespace Translate
