// What the office core knows of the program that embeds it: the user interface language and the
// languages allowed for linguistic services, plus the fuzzing switch. Process-wide settings,
// safe to read and set from any thread.
#pragma once

#include "platform/componentrt/LanguageTag.hpp"

#include <vector>

namespace comphelper
{
COMPONENTRT_PUBLIC bool IsFuzzing();
COMPONENTRT_PUBLIC void EnableFuzzing(bool enabled);
} // namespace comphelper

namespace comphelper::TOKit
{
// True when no allow-list is set, or when the tag or its language subtag is on it.
COMPONENTRT_PUBLIC bool isAllowlistedLanguage(const rtl::OUString& tag);
COMPONENTRT_PUBLIC void setAllowlistedLanguages(const std::vector<rtl::OUString>& tags);
// The user interface language, "en-US" until set.
COMPONENTRT_PUBLIC LanguageTag getLanguageTag();
COMPONENTRT_PUBLIC void setLanguageTag(const LanguageTag& tag);
} // namespace comphelper::TOKit
