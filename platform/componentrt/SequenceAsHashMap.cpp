/*
 * Copies a property sequence into the map in sequence order, keeping only names and values.
 */
#include "platform/componentrt/SequenceAsHashMap.hpp"

namespace comphelper
{
SequenceAsHashMap::SequenceAsHashMap(const zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue>& values)
{
    for (const auto& value : values)
        m_values[value.Name] = value.Value;
}
} // namespace comphelper
