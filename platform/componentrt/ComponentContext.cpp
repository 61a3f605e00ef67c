/*
 * Keeps one component context for the process, and reaches singletons and services through a
 * context that the caller passes in. The kept context is made on first demand and can be replaced.
 * The two lookups do not fall back on it, so a null argument ends in the same DeploymentException
 * as a missing object. Both query what they got for the wanted type and hand out the reference
 * that the query returned.
 */
#include "platform/componentrt/ComponentContext.hpp"

#include "platform/componentrt/StandInContext.hpp"

#include <mutex>

using rtl::OUString;
using zvq::uno::Reference;
using zvq::uno::XComponentContext;
using zvq::uno::XInterface;

namespace
{
// Lives as long as the process: objects of unloaded components must not be released at exit.
struct ProcessContext
{
    // Guards context. The first context is made under it, which takes the stand-in
    // context's locks, never the other way; a replaced context is released after it.
    std::mutex mutex;
    Reference<XComponentContext> context;
};

ProcessContext& processContext()
{
    static ProcessContext* instance = new ProcessContext;
    return *instance;
}

[[noreturn]] void failToSupply(const Reference<XComponentContext>& context, std::u16string_view kind,
                               std::u16string_view name, const zvq::uno::Type& type, std::u16string_view cause)
{
    OUString message = u"component context fails to supply " + OUString(kind) + u" " + OUString(name) + u" of type "
                       + type.getTypeName() + cause;
    throw zvq::uno::DeploymentException(message, Reference<XInterface>(context));
}
} // namespace

namespace comphelper
{
Reference<XComponentContext> getProcessComponentContext()
{
    ProcessContext& process = processContext();
    std::lock_guard lock(process.mutex);
    if (!process.context.is())
        process.context = componentrt::StandInContext::create();
    return process.context;
}

void setProcessComponentContext(const Reference<XComponentContext>& context)
{
    // Declared before the lock and so destroyed after the unlock: releasing the last reference may
    // run code that asks for the process context again, and the mutex is not recursive.
    Reference<XComponentContext> previous;
    ProcessContext& process = processContext();
    std::lock_guard lock(process.mutex);
    previous = process.context;
    process.context = context;
}
} // namespace comphelper

namespace cppu
{
Reference<XInterface> getSingleton(const Reference<XComponentContext>& context, std::u16string_view name,
                                   const zvq::uno::Type& type)
{
    Reference<XInterface> found;
    if (context.is())
        context->getValueByName(u"/singletons/" + OUString(name)) >>= found;
    // SAL_NO_ACQUIRE takes over the reference that the query acquired; acquiring once more would
    // leak the object.
    Reference<XInterface> typed(zvq::uno::detail::queryInterface(found.get(), type), zvq::uno::SAL_NO_ACQUIRE);
    if (!typed.is())
        failToSupply(context, u"singleton", name, type, {});
    return typed;
}

Reference<XInterface> createService(const Reference<XComponentContext>& context, std::u16string_view name,
                                    const zvq::uno::Type& type, const zvq::uno::Sequence<zvq::uno::Any>& arguments)
{
    Reference<XInterface> created;
    try
    {
        Reference<com::kelt::varn::lang::XMultiComponentFactory> manager;
        if (context.is())
            manager = context->getServiceManager();
        if (manager.is())
            created = manager->createInstanceWithArgumentsAndContext(OUString(name), arguments, context);
    }
    catch (const zvq::uno::RuntimeException&)
    {
        // Must come before the handler for Exception, its base class, which would turn it into a
        // DeploymentException.
        throw;
    }
    catch (const zvq::uno::Exception& cause)
    {
        failToSupply(context, u"service", name, type, u": " + cause.Message);
    }
    Reference<XInterface> typed(zvq::uno::detail::queryInterface(created.get(), type), zvq::uno::SAL_NO_ACQUIRE);
    if (!typed.is())
        failToSupply(context, u"service", name, type, {});
    return typed;
}
} // namespace cppu
