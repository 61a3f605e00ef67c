// Internal to the runtime library: the nodes of the configuration tree and its schema.
#pragma once

#include "platform/componentrt/Any.hpp"

#include <functional>
#include <map>

namespace componentrt::detail
{
struct ConfigNode
{
    std::map<rtl::OUString, ConfigNode, std::less<>> children;
    std::map<rtl::OUString, zvq::uno::Any, std::less<>> values;
    bool extensible = false; // takes new children and keys on commit
};

// The tree as the schema defines it, with every default in place.
ConfigNode buildSchema();
} // namespace componentrt::detail
