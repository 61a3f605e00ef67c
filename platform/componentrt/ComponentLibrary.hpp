// componentrt::ComponentLibrary: loads a component's shared library the way the office core does
// (dlopen), finds its factory export and creates objects through it. The library stays loaded
// while the object lives; release every object it made first.
#pragma once

#include "platform/componentrt/Lang.hpp"

#include <string>

namespace componentrt
{
using ComponentFactory = zvq::uno::XInterface* (*)(zvq::uno::XComponentContext*,
                                                   const zvq::uno::Sequence<zvq::uno::Any>&);

class COMPONENTRT_PUBLIC ComponentLibrary
{
public:
    // Throws zvq::uno::DeploymentException when the library cannot be loaded.
    explicit ComponentLibrary(const std::string& path);
    ~ComponentLibrary();
    ComponentLibrary(const ComponentLibrary&) = delete;
    ComponentLibrary& operator=(const ComponentLibrary&) = delete;

    // The address of an export, or null.
    void* symbol(const char* name) const;
    // Calls the factory export; throws zvq::uno::DeploymentException when it is missing.
    zvq::uno::Reference<zvq::uno::XInterface>
    create(const char* factory, const zvq::uno::Reference<zvq::uno::XComponentContext>& context,
           const zvq::uno::Sequence<zvq::uno::Any>& arguments = {}) const;

private:
    void* m_handle;
};
} // namespace componentrt
