/*
 * Writes single settings below one configuration node, each in a change batch of its own that is
 * committed before the call returns.
 */
#include "platform/componentrt/FilterConfigItem.hpp"

#include "platform/componentrt/Configuration.hpp"

// The path comes without a leading slash: "Office.Common/Filter" becomes
// "/org.quenor.Office.Common/Filter".
FilterConfigItem::FilterConfigItem(std::u16string_view nodePath)
    : m_node(u"/org.quenor." + std::u16string(nodePath))
{
}

void FilterConfigItem::WriteInt32(const rtl::OUString& name, sal_Int32 value)
{
    auto batch = comphelper::ConfigurationChanges::create();
    comphelper::detail::ConfigurationWrapper::get().setPropertyValue(batch, m_node + u"/" + std::u16string(name.view()),
                                                                     zvq::uno::Any(value));
    batch->commit();
}
