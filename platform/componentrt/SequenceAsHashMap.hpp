// comphelper::SequenceAsHashMap: a property sequence (such as a media descriptor) as a map from
// name to value, for reading entries by name. A value object of its user's thread.
#pragma once

#include "platform/componentrt/Beans.hpp"

#include <unordered_map>

namespace comphelper
{
class COMPONENTRT_PUBLIC SequenceAsHashMap
{
public:
    SequenceAsHashMap() = default;
    // A later entry of the same name replaces an earlier one.
    explicit SequenceAsHashMap(const zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue>& values);

    // The entry's value; an absent entry is added with an empty value.
    zvq::uno::Any& operator[](const rtl::OUString& name) { return m_values[name]; }
    bool contains(const rtl::OUString& name) const { return m_values.count(name) != 0; }
    std::size_t size() const { return m_values.size(); }

    // The entry's value as T, or the default when it is absent or holds no T.
    template <class T> T getUnpackedValueOrDefault(const rtl::OUString& name, const T& defaultValue) const
    {
        auto found = m_values.find(name);
        T value = defaultValue;
        if (found == m_values.end() || !(found->second >>= value))
            return defaultValue;
        return value;
    }

private:
    std::unordered_map<rtl::OUString, zvq::uno::Any> m_values;
};
} // namespace comphelper
