// lingucomponent::remote::settings: the remote checkers' readers of configuration keys by
// absolute path. In fuzzing mode each yields its empty value and reads nothing; a value of the
// wrong type throws zvq::uno::RuntimeException with the extraction-failure message.
#pragma once

#include "platform/componentrt/OUString.hpp"

#include <string_view>
#include <vector>

namespace lingucomponent::remote::settings
{
bool readBool(const rtl::OUString& path);
// A byte or a 16- or 32-bit integer, signed or not.
sal_Int32 readInt(const rtl::OUString& path);
// Throws unless the value is a string; an unset key included.
rtl::OUString readString(const rtl::OUString& path);
// An unset key reads as the empty string.
rtl::OUString readOptionalString(const rtl::OUString& path);
std::vector<rtl::OUString> readStringList(const rtl::OUString& path);
// The locale tags configured for the implementation among the grammar checkers.
std::vector<rtl::OUString> localeTags(const rtl::OUString& implementationName);

// The path of a checker's setting under its configuration node.
rtl::OUString keyOf(std::u16string_view node, std::u16string_view name);
// The checker's "BaseURL"; empty when unset.
rtl::OUString baseUrl(std::u16string_view node);
// A checker serves when "IsEnabled" is set and it has a base URL.
bool isEnabledWithBaseUrl(std::u16string_view node);
} // namespace lingucomponent::remote::settings
