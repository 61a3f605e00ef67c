// The process's component context and the ways components reach services and singletons through
// it. Missing ones raise zvq::uno::DeploymentException "component context fails to supply ...".
#pragma once

#include "platform/componentrt/Lang.hpp"

namespace comphelper
{
// The context set last, or the stand-in's default context (see StandInContext.hpp).
COMPONENTRT_PUBLIC zvq::uno::Reference<zvq::uno::XComponentContext> getProcessComponentContext();
// A null context brings the default back.
COMPONENTRT_PUBLIC void setProcessComponentContext(const zvq::uno::Reference<zvq::uno::XComponentContext>& context);
} // namespace comphelper

namespace cppu
{
// The singleton "/singletons/<name>" of the context, queried for the type.
COMPONENTRT_PUBLIC zvq::uno::Reference<zvq::uno::XInterface>
getSingleton(const zvq::uno::Reference<zvq::uno::XComponentContext>& context, std::u16string_view name,
             const zvq::uno::Type& type);

// A new instance of the service, queried for the type. A RuntimeException of the factory passes
// through; any other exception becomes the DeploymentException with ": " and its message.
COMPONENTRT_PUBLIC zvq::uno::Reference<zvq::uno::XInterface>
createService(const zvq::uno::Reference<zvq::uno::XComponentContext>& context, std::u16string_view name,
              const zvq::uno::Type& type, const zvq::uno::Sequence<zvq::uno::Any>& arguments = {});

template <class I>
zvq::uno::Reference<I> getSingleton(const zvq::uno::Reference<zvq::uno::XComponentContext>& context,
                                    std::u16string_view name)
{
    return zvq::uno::Reference<I>(getSingleton(context, name, UnoType<I>::get()), zvq::uno::UNO_QUERY);
}

template <class I>
zvq::uno::Reference<I> createService(const zvq::uno::Reference<zvq::uno::XComponentContext>& context,
                                     std::u16string_view name, const zvq::uno::Sequence<zvq::uno::Any>& arguments = {})
{
    return zvq::uno::Reference<I>(createService(context, name, UnoType<I>::get(), arguments), zvq::uno::UNO_QUERY);
}
} // namespace cppu
