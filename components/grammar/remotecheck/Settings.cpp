/*
 * Reads typed settings by path. The typed readers share one template that returns an empty value
 * under fuzzing and otherwise extracts the requested type, while the optional string reader checks
 * for an unset value first. The node helpers build a path from node and name and use those
 * readers.
 */
#include "components/grammar/remotecheck/Settings.hpp"

#include "platform/componentrt/Configuration.hpp"
#include "platform/componentrt/Linguistic.hpp"
#include "platform/componentrt/TOKit.hpp"

namespace lingucomponent::remote::settings
{
namespace
{
zvq::uno::Any valueAt(const rtl::OUString& path)
{
    return comphelper::detail::ConfigurationWrapper::get().getPropertyValue(path);
}

template <class T> T read(const rtl::OUString& path)
{
    // Checked before the configuration is touched, so a fuzzing run does not depend on it: false,
    // 0 or an empty string or list comes back.
    if (comphelper::IsFuzzing())
        return T{};
    return valueAt(path).get<T>();
}
} // namespace

bool readBool(const rtl::OUString& path) { return read<bool>(path); }

sal_Int32 readInt(const rtl::OUString& path) { return read<sal_Int32>(path); }

rtl::OUString readString(const rtl::OUString& path) { return read<rtl::OUString>(path); }

rtl::OUString readOptionalString(const rtl::OUString& path)
{
    if (comphelper::IsFuzzing())
        return {};
    const zvq::uno::Any value = valueAt(path);
    // Extracting a string from an unset value would throw, so that case is answered first. A value
    // of another type still throws.
    return value.hasValue() ? value.get<rtl::OUString>() : rtl::OUString();
}

std::vector<rtl::OUString> readStringList(const rtl::OUString& path)
{
    const auto list = read<zvq::uno::Sequence<rtl::OUString>>(path);
    return std::vector<rtl::OUString>(list.begin(), list.end());
}

std::vector<rtl::OUString> localeTags(const rtl::OUString& implementationName)
{
    zvq::uno::Sequence<rtl::OUString> tags;
    VvtLinguConfig().GetLocaleListFor(u"GrammarCheckers", implementationName, tags);
    return std::vector<rtl::OUString>(tags.begin(), tags.end());
}
rtl::OUString keyOf(std::u16string_view node, std::u16string_view name)
{
    // The node is given without a trailing slash: "/a/b" and "IsEnabled" give "/a/b/IsEnabled".
    return rtl::OUString(node) + u"/" + rtl::OUString(name);
}

rtl::OUString baseUrl(std::u16string_view node) { return readOptionalString(keyOf(node, u"BaseURL")); }

bool isEnabledWithBaseUrl(std::u16string_view node)
{
    // For a disabled checker the base URL is not read at all.
    return readBool(keyOf(node, u"IsEnabled")) && !baseUrl(node).isEmpty();
}
} // namespace lingucomponent::remote::settings
