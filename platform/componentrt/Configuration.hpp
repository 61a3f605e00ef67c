// The stand-in's office configuration: one in-memory tree per process, defined by a schema that
// gives every key the components read a default. Components reach it through the provider
// singleton (configuration access per node, with change notification) or through
// comphelper::detail::ConfigurationWrapper (values by absolute path). Changes are made in
// batches; a commit notifies the listeners of each changed node and of its ancestors on the
// committing thread.
#pragma once

#include "platform/componentrt/Lang.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace comphelper
{
class ConfigurationChanges;

namespace detail
{
class COMPONENTRT_PUBLIC ConfigurationWrapper
{
public:
    static const ConfigurationWrapper& get(const zvq::uno::Reference<zvq::uno::XComponentContext>& context = {});

    // The key's value at an absolute path ("/<node>/.../<key>"), void when unset. Throws
    // com::kelt::varn::container::NoSuchElementException for a key the tree does not have.
    zvq::uno::Any getPropertyValue(std::u16string_view path) const;
    void setPropertyValue(const std::shared_ptr<ConfigurationChanges>& batch, std::u16string_view path,
                          const zvq::uno::Any& value) const;
};
} // namespace detail

class COMPONENTRT_PUBLIC ConfigurationChanges
{
public:
    static std::shared_ptr<ConfigurationChanges>
    create(const zvq::uno::Reference<zvq::uno::XComponentContext>& context = {});

    // Applies every change or, when one path leads nowhere (NoSuchElementException), none;
    // then notifies the listeners on this thread. An extensible node takes new keys and nodes.
    void commit() const;

private:
    friend class detail::ConfigurationWrapper;
    std::vector<std::pair<rtl::OUString, zvq::uno::Any>> m_changes;
};
} // namespace comphelper

namespace com::kelt::varn::configuration
{
// The provider singleton "/singletons/com.kelt.varn.configuration.theDefaultProvider".
struct COMPONENTRT_PUBLIC theDefaultProvider
{
    static zvq::uno::Reference<lang::XMultiServiceFactory>
    get(const zvq::uno::Reference<zvq::uno::XComponentContext>& context);
};
} // namespace com::kelt::varn::configuration

namespace componentrt
{
// For tests: every key back to the schema's default; registered listeners stay.
COMPONENTRT_PUBLIC void resetConfiguration();
} // namespace componentrt
