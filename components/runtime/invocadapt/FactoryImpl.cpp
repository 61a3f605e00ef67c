/*
 * Creates adapters that present an invocation receiver as an object with the requested interface
 * types, and shares them between requests. makeAdapter looks in a registry keyed by the receiver's
 * identity, builds an adapter if none covers the types, and returns it mapped to C++. m_mutex
 * guards the registry and the step that takes a count to zero, so a lookup cannot revive an
 * adapter that is being removed. Each finished adapter holds a reference to the factory, whose
 * mappings and member descriptions its calls need.
 */
#include "components/runtime/invocadapt/InvocationAdapter.hpp"

#include "components/runtime/TypeHelpers.hpp"

#include "platform/componentrt/Exceptions.hpp"

namespace invocadapt
{
using com::kelt::varn::script::XInvocation;
using com::kelt::varn::script::XTypeConverter;
using rtl::OUString;
using runtimeservices::describe;
using runtimeservices::unsatisfiedQuery;
using zvq::uno::Reference;
using zvq::uno::RuntimeException;
using zvq::uno::Sequence;
using zvq::uno::Type;
using zvq::uno::XInterface;

namespace
{
uno_Mapping* mappingByName(const char16_t* from, const char16_t* to)
{
    uno_Mapping* mapping = nullptr;
    uno_getMappingByName(&mapping, OUString(from).handle(), OUString(to).handle(), nullptr);
    return mapping;
}

// The interface's own member at that index (the ones after its bases' members).
typelib_TypeDescription* ownMember(typelib_TypeDescription* iface, sal_Int32 index)
{
    // Null covers both a missing interface and an index out of range; takeDescriptions checks for
    // it once, after collecting everything.
    if (!iface || index >= iface->nMembers)
        return nullptr;
    return describe(iface->ppMembers[index]);
}

// Accepts null and resets the pointer, so cleaning up twice or after a partial setup does no harm.
void drop(typelib_TypeDescription*& desc)
{
    if (desc)
        typelib_typedescription_release(desc);
    desc = nullptr;
}

Reference<XTypeConverter> createConverter(const Reference<zvq::uno::XComponentContext>& context)
{
    Reference<XInterface> made;
    // A missing context, a missing service manager and an instance without the interface all end
    // in the one exception below.
    if (context.is() && context->getServiceManager().is())
        made = context->getServiceManager()->createInstanceWithContext(u"com.kelt.varn.script.Converter", context);
    Reference<XTypeConverter> converter(made, zvq::uno::UNO_QUERY);
    if (!converter.is())
        throw RuntimeException(unsatisfiedQuery(XTypeConverter::static_type()), made);
    return converter;
}

// UNO requires a query for XInterface to give the same pointer for the same object, whichever
// interface the query starts from. The pointer serves only as a key and holds no reference.
void* identity(const Reference<XInvocation>& receiver)
{
    return Reference<XInterface>(receiver, zvq::uno::UNO_QUERY).get();
}
} // namespace

FactoryImpl::FactoryImpl(const Reference<zvq::uno::XComponentContext>& context)
    : m_uno_to_cxx(mappingByName(u"uno", u"mscx")), m_cxx_to_uno(mappingByName(u"mscx", u"uno"))
{
    // The destructor does not run when a constructor throws, so what was taken so far has to be
    // freed here.
    try
    {
        Reference<XTypeConverter> converter = createConverter(context);
        typelib_TypeDescription* base = describe(XTypeConverter::static_type().getTypeLibType());
        void* mapped = nullptr;
        m_cxx_to_uno->mapInterface(m_cxx_to_uno, &mapped, converter.get(), base);
        drop(base);
        m_converter = static_cast<uno_Interface*>(mapped);
        takeDescriptions();
    }
    catch (...)
    {
        freeTaken();
        throw;
    }
}

void FactoryImpl::takeDescriptions()
{
    typelib_TypeDescription* invocation = describe(XInvocation::static_type().getTypeLibType());
    // The member list can be read only from a complete description. Completing may replace the
    // description, hence the pointer to the pointer.
    if (invocation && !invocation->bComplete.load(std::memory_order_acquire))
        typelib_typedescription_complete(&invocation);
    // The indices count XInvocation's own members from 0, leaving out those inherited from
    // XInterface.
    m_invokeMember = ownMember(invocation, 1);
    m_setMember = ownMember(invocation, 2);
    m_getMember = ownMember(invocation, 3);
    drop(invocation);
    m_anySequence = describe(cppu::UnoType<Sequence<zvq::uno::Any>>::get().getTypeLibType());
    m_shortSequence = describe(cppu::UnoType<Sequence<sal_Int16>>::get().getTypeLibType());
    typelib_TypeDescription* converter = describe(XTypeConverter::static_type().getTypeLibType());
    m_convertMember = ownMember(converter, 0);
    drop(converter);
    // Whatever was obtained before this throw is already in fields, so the constructor's handler
    // releases it.
    if (!m_invokeMember || !m_setMember || !m_getMember || !m_anySequence || !m_shortSequence || !m_convertMember)
        throw RuntimeException(u"missing type descriptions!");
}

FactoryImpl::~FactoryImpl() { freeTaken(); }

// Serves both the destructor and a constructor that failed halfway, so each pointer may still be
// null.
void FactoryImpl::freeTaken()
{
    for (typelib_TypeDescription** desc :
         {&m_invokeMember, &m_setMember, &m_getMember, &m_anySequence, &m_shortSequence, &m_convertMember})
        drop(*desc);
    if (m_converter)
        m_converter->release(m_converter);
    m_converter = nullptr;
    for (uno_Mapping** mapping : {&m_uno_to_cxx, &m_cxx_to_uno})
    {
        if (*mapping)
            (*mapping)->release(*mapping);
        *mapping = nullptr;
    }
}

OUString FactoryImpl::getImplementationName() { return u"com.kelt.varn.comp.qtoc.InvocationAdapterFactory"; }

bool FactoryImpl::supportsService(const OUString& serviceName) { return cppu::supportsService(this, serviceName); }

Sequence<OUString> FactoryImpl::getSupportedServiceNames() { return {u"com.kelt.varn.script.InvocationAdapterFactory"}; }

// The caller must hold m_mutex, also because indexing the registry adds an empty set for an
// unknown key. The result carries no reference, so its count must be raised before the mutex is
// released.
InvocationAdapter* FactoryImpl::findMatchingAdapter(void* key, const Sequence<Type>& types)
{
    for (InvocationAdapter* adapter : m_registry[key])
    {
        bool covered = true;
        for (const Type& type : types)
        {
            bool found = false;
            for (const AdapterInterface& iface : adapter->m_interfaces)
            {
                typelib_TypeDescriptionReference* ref = nullptr;
                typelib_typedescriptionreference_new(&ref, iface.m_type->eTypeClass, iface.m_type->pTypeName);
                // An interface derived from the requested type is good enough. If XB derives from
                // XA, an adapter made for XB covers a request for XA, but one made for XA does not
                // cover XB.
                found = typelib_typedescriptionreference_isAssignableFrom(type.getTypeLibType(), ref);
                typelib_typedescriptionreference_release(ref);
                if (found)
                    break;
            }
            // One type that no interface covers rules out this adapter, so the remaining types are
            // skipped.
            if (!(covered = found))
                break;
        }
        if (covered)
            return adapter;
    }
    return nullptr;
}

Reference<XInterface> FactoryImpl::makeAdapter(const Reference<XInvocation>& receiver, const Sequence<Type>& types)
{
    if (!receiver.is() || types.getLength() == 0)
        return {};
    void* key = identity(receiver);
    InvocationAdapter* adapter = nullptr;
    {
        osl::Guard<osl::Mutex> guard(m_mutex);
        // Raised under the same lock as the lookup; otherwise releaseAdapter could delete the
        // adapter in between.
        if ((adapter = findMatchingAdapter(key, types)))
            ++adapter->m_count;
    }
    if (!adapter)
    {
        // Built without the lock, so another thread may register a matching adapter in the
        // meantime. The second lookup finds it, and the one made here is dropped.
        auto* made = new InvocationAdapter(this, key, receiver, types);
        osl::Guard<osl::Mutex> guard(m_mutex);
        if ((adapter = findMatchingAdapter(key, types)))
        {
            ++adapter->m_count;
            // It was never registered or handed out, so it is deleted directly instead of through
            // its count.
            delete made;
        }
        else
        {
            m_registry[key].insert(made);
            adapter = made;
        }
    }
    typelib_TypeDescription* base = describe(XInterface::static_type().getTypeLibType());
    void* mapped = nullptr;
    m_uno_to_cxx->mapInterface(m_uno_to_cxx, &mapped, &adapter->m_interfaces[0], base);
    drop(base);
    // The mapped object holds its own reference, so this call's reference goes. Doing so before
    // the check below means that a failed mapping does not keep the adapter alive.
    adapter->m_interfaces[0].release(&adapter->m_interfaces[0]);
    if (!mapped)
        throw RuntimeException(u"mapping UNO to C++ failed!");
    // The Reference acquires once more, so the reference that came from mapInterface is released
    // next.
    Reference<XInterface> result(static_cast<XInterface*>(mapped));
    static_cast<XInterface*>(mapped)->release();
    return result;
}

void FactoryImpl::releaseAdapter(InvocationAdapter* adapter)
{
    {
        osl::Guard<osl::Mutex> guard(m_mutex);
        // Lookups raise the count under this mutex, so once it reaches zero here no other thread
        // can find the adapter before it is erased.
        if (--adapter->m_count != 0)
            return;
        auto set = m_registry.find(adapter->m_key);
        if (set != m_registry.end())
        {
            set->second.erase(adapter);
            if (set->second.empty())
                m_registry.erase(set);
        }
    }
    // Runs after the guard is gone: the destructor releases the receiver, which may run foreign
    // code, and the factory, whose last reference this may be, along with m_mutex.
    delete adapter;
}

namespace
{
// Takes no lock, since a caller must already hold a reference and the count therefore cannot be
// zero.
void acquireAdapter(uno_Interface* self) { ++static_cast<AdapterInterface*>(self)->m_adapter->m_count; }

void releaseAdapterInterface(uno_Interface* self)
{
    InvocationAdapter* adapter = static_cast<AdapterInterface*>(self)->m_adapter;
    adapter->m_factory->releaseAdapter(adapter);
}
} // namespace

// The number of interfaces is fixed here. Their addresses are handed out as uno_Interface
// pointers, so m_interfaces must not be resized later.
InvocationAdapter::InvocationAdapter(FactoryImpl* factory, void* key, const Reference<XInvocation>& receiver,
                                     const Sequence<Type>& types)
    : m_factory(factory), m_key(key), m_interfaces(static_cast<std::size_t>(types.getLength()))
{
    for (sal_Int32 i = types.getLength(); i-- > 0;)
    {
        AdapterInterface& iface = m_interfaces[static_cast<std::size_t>(i)];
        iface.acquire = &acquireAdapter;
        iface.release = &releaseAdapterInterface;
        iface.pDispatcher = &dispatchAdapter;
        iface.m_adapter = this;
        iface.m_type = describe(types[i].getTypeLibType());
        if (!iface.m_type || iface.m_type->eTypeClass != typelib_TypeClass_INTERFACE)
        {
            freeTaken();
            throw RuntimeException(u"cannot retrieve all interface type infos!");
        }
    }
    typelib_TypeDescription* invocation = describe(XInvocation::static_type().getTypeLibType());
    void* mapped = nullptr;
    factory->m_cxx_to_uno->mapInterface(factory->m_cxx_to_uno, &mapped, receiver.get(), invocation);
    drop(invocation);
    m_receiver = static_cast<uno_Interface*>(mapped);
    if (!m_receiver)
    {
        freeTaken();
        throw RuntimeException(u"cannot map receiver!");
    }
    // Comes last, once nothing can throw any more. freeTaken releases the factory only if
    // m_receiver is set, so the failure paths above do not give back a reference that was never
    // taken.
    m_factory->acquire();
}

InvocationAdapter::~InvocationAdapter() { freeTaken(); }

void InvocationAdapter::freeTaken()
{
    for (AdapterInterface& iface : m_interfaces)
        drop(iface.m_type);
    // A set m_receiver also stands for the reference to the factory, so the two are released
    // together.
    if (m_receiver)
    {
        m_receiver->release(m_receiver);
        m_receiver = nullptr;
        m_factory->release();
    }
}
} // namespace invocadapt

extern "C" __attribute__((visibility("default"))) zvq::uno::XInterface*
qtoc_invocation_adapter_get_implementation(zvq::uno::XComponentContext* context,
                                           const zvq::uno::Sequence<zvq::uno::Any>&)
{
    auto* factory = new invocadapt::FactoryImpl(context);
    // The caller receives this reference and has to release it.
    factory->acquire();
    return static_cast<cppu::OWeakObject*>(factory);
}
