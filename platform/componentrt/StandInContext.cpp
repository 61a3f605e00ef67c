/*
 * Keeps service factories in a ServiceManager and named values in the context, each behind its own
 * mutex. registerService and revokeService both end in ServiceManager::set, and the create calls
 * look a factory up by name and run it with the caller's context and arguments. Under either lock
 * entries are only copied or swapped; factories run, and replaced entries are destroyed, after it
 * is released, since both may call back into these classes.
 */
#include "platform/componentrt/StandInContext.hpp"

#include "platform/componentrt/ComponentContext.hpp"

namespace componentrt
{
using com::kelt::varn::lang::XMultiComponentFactory;
using rtl::OUString;
using zvq::uno::Any;
using zvq::uno::Reference;
using zvq::uno::Sequence;
using zvq::uno::XComponentContext;
using zvq::uno::XInterface;

// Registers the configuration provider singleton in a new context (Configuration.cpp).
void addConfigurationProvider(StandInContext& context);

// Creates registered services by name; an unknown name gives null.
class ServiceManager final : public cppu::WeakImplHelper<XMultiComponentFactory>
{
public:
    Reference<XInterface> createInstanceWithContext(const OUString& name,
                                                    const Reference<XComponentContext>& context) override
    {
        return createInstanceWithArgumentsAndContext(name, {}, context);
    }
    Reference<XInterface> createInstanceWithArgumentsAndContext(const OUString& name, const Sequence<Any>& arguments,
                                                                const Reference<XComponentContext>& context) override
    {
        // Filled under the lock and called outside it, so a factory may itself create or register
        // services without blocking on m_mutex.
        ServiceFactory factory;
        {
            std::lock_guard lock(m_mutex);
            auto found = m_factories.find(name);
            if (found == m_factories.end())
                return {};
            factory = found->second;
        }
        return factory(context, arguments);
    }
    Sequence<OUString> getAvailableServiceNames() override
    {
        std::lock_guard lock(m_mutex);
        // Sized and filled under one lock, so the number of names matches the array exactly. They
        // come out in the map's key order.
        Sequence<OUString> names(static_cast<sal_Int32>(m_factories.size()));
        OUString* out = names.getArray();
        for (const auto& entry : m_factories)
            *out++ = entry.first;
        return names;
    }
    void set(const OUString& name, ServiceFactory factory)
    {
        // The replaced factory, and what it holds, is released after the lock.
        std::lock_guard lock(m_mutex);
        // A non-empty factory adds or replaces the entry; an empty one removes it, and removing an
        // unknown name does nothing.
        if (factory)
        {
            ServiceFactory& slot = m_factories[name];
            slot.swap(factory);
        }
        else if (auto found = m_factories.find(name); found != m_factories.end())
        {
            // Moved out before the erase, so that erase destroys only an empty function while the
            // lock is held.
            factory.swap(found->second);
            m_factories.erase(found);
        }
    }

private:
    // Guards m_factories; held with no other lock. A factory is copied out and
    // called after it.
    std::mutex m_mutex;
    std::map<OUString, ServiceFactory, std::less<>> m_factories;
};

// m_manager holds the counted reference that keeps the manager alive; m_services points to the
// same object, typed for calling set().
StandInContext::StandInContext() : m_services(new ServiceManager) { m_manager = m_services; }

StandInContext::~StandInContext() = default;

Reference<XComponentContext> StandInContext::create()
{
    auto* context = new StandInContext;
    // Takes a reference before the context is passed on, so that a temporary reference taken and
    // dropped during the setup cannot delete it.
    Reference<XComponentContext> holder(context);
    addConfigurationProvider(*context);
    return holder;
}

// Gives null when the reference is empty or holds another implementation. The pointer carries no
// reference of its own, so the caller must keep the context alive.
StandInContext* StandInContext::from(const Reference<XComponentContext>& context)
{
    return dynamic_cast<StandInContext*>(context.get());
}

Any StandInContext::getValueByName(const OUString& name)
{
    std::lock_guard lock(m_mutex);
    auto found = m_values.find(name);
    // An unknown name gives an empty Any. The value is copied while the lock is still held.
    return found == m_values.end() ? Any() : found->second;
}

Reference<XMultiComponentFactory> StandInContext::getServiceManager() { return m_manager; }

void StandInContext::registerService(const OUString& name, ServiceFactory factory)
{
    m_services->set(name, std::move(factory));
}

void StandInContext::revokeService(const OUString& name) { m_services->set(name, {}); }

void StandInContext::setValue(const OUString& name, const Any& value)
{
    // Declared before the lock guard, so it is destroyed after it, and the old value's destructor
    // runs unlocked.
    Any previous;
    std::lock_guard lock(m_mutex);
    auto& slot = m_values[name];
    previous = slot; // released after the lock
    slot = value;
}

void StandInContext::removeValue(const OUString& name)
{
    Any previous;
    std::lock_guard lock(m_mutex);
    auto found = m_values.find(name);
    if (found == m_values.end())
        return;
    previous = found->second;
    m_values.erase(found);
}
} // namespace componentrt
