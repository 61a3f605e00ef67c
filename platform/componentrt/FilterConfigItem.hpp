// FilterConfigItem: a filter's settings in one node of the office configuration
// ("Office.Common/Filter/..."), written through the configuration's change batches. A
// short-lived object of its user's thread.
#pragma once

#include "platform/componentrt/OUString.hpp"

class COMPONENTRT_PUBLIC FilterConfigItem
{
public:
    explicit FilterConfigItem(std::u16string_view nodePath);

    // Stores the value under the name in the node at once. Throws
    // com::kelt::varn::container::NoSuchElementException for a setting the node does not have.
    void WriteInt32(const rtl::OUString& name, sal_Int32 value);

private:
    std::u16string m_node; // absolute path of the node
};
