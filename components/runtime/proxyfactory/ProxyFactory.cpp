/*
 * Lets an existing object take part in an aggregate. A query on a ProxyRoot tries its own base
 * interfaces, then the mscx registry under the aggregate's object identifier, and last the target.
 * What the target supports is wrapped in a binary record, registered in the uno environment and
 * mapped back to a C++ interface. Calls on it arrive in dispatchProxy, which answers query,
 * acquire and release for the aggregate and passes other members to the target. Each record holds
 * its root and each root holds the factory, so the environments and mappings stay usable while a
 * record exists.
 */
#include "components/runtime/proxyfactory/ProxyFactory.hpp"

#include "components/runtime/TypeHelpers.hpp"

#include "platform/componentrt/Exceptions.hpp"

namespace qtoc
{
using rtl::OUString;
using runtimeservices::describe;
using zvq::uno::Any;
using zvq::uno::Reference;
using zvq::uno::Type;
using zvq::uno::XInterface;

namespace
{
uno_Environment* environment(const char16_t* name)
{
    uno_Environment* env = nullptr;
    uno_getEnvironment(&env, OUString(name).handle(), nullptr);
    return env;
}

// The query member of the base interface, taken once.
typelib_TypeDescription* queryMember()
{
    // Built on first use and kept for the life of the process, so callers must not release it. The
    // member has its own reference, which is why the base description can be given back at once.
    static typelib_TypeDescription* member = []
    {
        typelib_TypeDescription* base = describe(XInterface::static_type().getTypeLibType());
        typelib_TypeDescription* query = describe(base->ppAllMembers[0]);
        typelib_typedescription_release(base);
        return query;
    }();
    return member;
}

// One target interface seen through the aggregate.
struct binuno_Proxy : uno_Interface
{
    // Starts at 1: that reference belongs to fromTarget, which gives it up once the record is
    // mapped.
    std::atomic<sal_Int32> count{1};
    ProxyRoot* m_root;
    uno_Interface* m_target;
    rtl_uString* m_oid;
    typelib_TypeDescription* m_type;
};

// Runs when the uno environment lets go of a record, not directly from the last release. It gives
// back the four references fromTarget stored: type, identifier, target and root. The root goes
// after the target because its release can end the factory too.
void freeProxy(uno_ExtEnvironment*, void* object)
{
    auto* proxy = static_cast<binuno_Proxy*>(static_cast<uno_Interface*>(object));
    typelib_typedescription_release(proxy->m_type);
    rtl_uString_release(proxy->m_oid);
    proxy->m_target->release(proxy->m_target);
    proxy->m_root->release();
    delete proxy;
}

uno_ExtEnvironment* unoOf(binuno_Proxy* proxy) { return proxy->m_root->m_factory->m_uno_env->pExtEnv; }

void acquireProxy(uno_Interface* object)
{
    auto* proxy = static_cast<binuno_Proxy*>(object);
    // A count of 0 means releaseProxy has already revoked the record, so going from 0 to 1 must
    // register it again under the same identifier and type.
    if (proxy->count.fetch_add(1) == 0)
    {
        void* registered = proxy;
        unoOf(proxy)->registerProxyInterface(unoOf(proxy), &registered, &freeProxy, proxy->m_oid, proxy->m_type);
    }
}

void releaseProxy(uno_Interface* object)
{
    auto* proxy = static_cast<binuno_Proxy*>(object);
    // The record is not deleted here: revoking hands that decision to the environment, which calls
    // freeProxy.
    if (proxy->count.fetch_sub(1) == 1)
        unoOf(proxy)->revokeInterface(unoOf(proxy), proxy);
}

void dispatchProxy(uno_Interface* object, const typelib_TypeDescription* member, void* ret, void* args[],
                   uno_Any** exception)
{
    auto* proxy = static_cast<binuno_Proxy*>(object);
    uno_Mapping* toUno = proxy->m_root->m_factory->m_cxx_to_uno;
    // Positions 0, 1 and 2 are the base interface's query, acquire and release. They stay here so
    // that identity and lifetime are the aggregate's; a member at position 3 or above goes to the
    // target with its arguments untouched.
    switch (member->nPosition)
    {
    case 0:
        try
        {
            // Asks queryInterface, not queryAggregation, so that a delegator set on the root
            // answers first. The answer is a C++ value and is converted, since the caller expects
            // binary uno data.
            Any answer = proxy->m_root->queryInterface(Type(*static_cast<typelib_TypeDescriptionReference**>(args[0])));
            uno_type_copyAndConvertData(ret, &answer, cppu::UnoType<Any>::get().getTypeLibType(), toUno);
            *exception = nullptr;
        }
        catch (const zvq::uno::RuntimeException&)
        {
            Any caught = cppu::getCaughtException();
            uno_type_any_constructAndConvert(*exception, caught.pData, caught.pType, toUno);
        }
        break;
    case 1:
        acquireProxy(object);
        *exception = nullptr;
        break;
    case 2:
        releaseProxy(object);
        *exception = nullptr;
        break;
    default:
        proxy->m_target->pDispatcher(proxy->m_target, member, ret, args, exception);
    }
}
} // namespace

FactoryImpl::FactoryImpl() : m_uno_env(environment(u"uno")), m_cxx_env(environment(u"mscx"))
{
    uno_getMapping(&m_uno_to_cxx, m_uno_env, m_cxx_env, nullptr);
    uno_getMapping(&m_cxx_to_uno, m_cxx_env, m_uno_env, nullptr);
}

FactoryImpl::~FactoryImpl()
{
    m_uno_to_cxx->release(m_uno_to_cxx);
    m_cxx_to_uno->release(m_cxx_to_uno);
    m_uno_env->release(m_uno_env);
    m_cxx_env->release(m_cxx_env);
}

OUString FactoryImpl::getImplementationName() { return u"com.kelt.varn.comp.reflection.ProxyFactory"; }

bool FactoryImpl::supportsService(const OUString& serviceName) { return cppu::supportsService(this, serviceName); }

zvq::uno::Sequence<OUString> FactoryImpl::getSupportedServiceNames()
{
    return {u"com.kelt.varn.reflection.ProxyFactory"};
}

Reference<zvq::uno::XAggregation> FactoryImpl::makeProxy(const Reference<XInterface>& target)
{
    return Reference<zvq::uno::XAggregation>(new ProxyRoot(this, target));
}

uno_Interface* FactoryImpl::queryTargetBinary(uno_Interface* target, typelib_TypeDescriptionReference* type)
{
    uno_Any result;
    uno_Any exceptionStore;
    uno_Any* exception = &exceptionStore;
    void* args[] = {&type};
    // The callee sets the exception pointer to null on success and otherwise fills the storage it
    // points to. So result is read, and destroyed, only on the path without an exception.
    target->pDispatcher(target, queryMember(), &result, args, &exception);
    if (exception)
    {
        Any native;
        uno_type_copyAndConvertData(&native, exception, cppu::UnoType<Any>::get().getTypeLibType(), m_uno_to_cxx);
        // The native copy is complete by now, and the throw below leaves the method, so the binary
        // exception has to be destroyed first.
        uno_any_destruct(exception, nullptr);
        cppu::throwException(native);
    }
    uno_Interface* answer = nullptr;
    if (result.pType->eTypeClass == typelib_TypeClass_INTERFACE)
    {
        answer = *static_cast<uno_Interface**>(result.pData);
        // Acquired before result is destroyed, because destroying it drops the reference it holds;
        // the caller gets one of its own.
        if (answer)
            answer->acquire(answer);
    }
    uno_any_destruct(&result, nullptr);
    return answer;
}

ProxyRoot::ProxyRoot(FactoryImpl* factory, const Reference<XInterface>& target) : m_factory(factory)
{
    m_factory->acquire();
    if (!target.is())
        return;
    typelib_TypeDescription* base = describe(XInterface::static_type().getTypeLibType());
    void* mapped = nullptr;
    factory->m_cxx_to_uno->mapInterface(factory->m_cxx_to_uno, &mapped, target.get(), base);
    typelib_typedescription_release(base);
    m_binary_target = static_cast<uno_Interface*>(mapped);
}

ProxyRoot::~ProxyRoot()
{
    if (m_binary_target)
        m_binary_target->release(m_binary_target);
    m_factory->release();
}

Any ProxyRoot::queryAggregation(const Type& type)
{
    // The base class answers its own interfaces first, so the target is not asked for them and
    // cannot replace the aggregate's identity.
    Any answer = OWeakAggObject::queryAggregation(type);
    if (answer.hasValue() || !m_binary_target) // nothing to ask without a target
        return answer;
    typelib_TypeDescription* desc = describe(type.getTypeLibType());
    try
    {
        answer = fromTarget(type, desc);
    }
    catch (...)
    {
        typelib_typedescription_release(desc);
        throw;
    }
    typelib_typedescription_release(desc);
    return answer;
}

Any ProxyRoot::fromTarget(const Type& type, typelib_TypeDescription* desc)
{
    // This query also goes through the delegator, so the identifier taken from root is that of the
    // whole aggregate, and proxies of different types share it.
    Reference<XInterface> root(static_cast<cppu::OWeakObject*>(this), zvq::uno::UNO_QUERY);
    if (!root.is())
    {
        throw zvq::uno::RuntimeException(runtimeservices::unsatisfiedQuery(XInterface::static_type()),
                                         static_cast<cppu::OWeakObject*>(this));
    }
    uno_ExtEnvironment* cxx = m_factory->m_cxx_env->pExtEnv;
    rtl_uString* oid = nullptr;
    cxx->getObjectIdentifier(cxx, &oid, root.get());
    const OUString identifier(oid);
    rtl_uString_release(oid);
    void* found = nullptr;
    // A proxy still alive for this identifier and type is returned again, which keeps interface
    // pointers stable and spares the target a query.
    cxx->getRegisteredInterface(cxx, &found, identifier.handle(), desc);
    if (found)
    {
        Any answer(&found, type);
        static_cast<XInterface*>(found)->release();
        return answer;
    }
    uno_Interface* target = m_factory->queryTargetBinary(m_binary_target, type.getTypeLibType());
    if (!target)
        return {};
    auto* proxy = new binuno_Proxy;
    proxy->acquire = &acquireProxy;
    proxy->release = &releaseProxy;
    proxy->pDispatcher = &dispatchProxy;
    // Pairs with the root release in freeProxy; the record's m_root is a raw pointer and relies on
    // it.
    acquire();
    proxy->m_root = this;
    proxy->m_target = target;
    rtl_uString_acquire(identifier.handle());
    proxy->m_oid = identifier.handle();
    typelib_typedescription_acquire(desc);
    proxy->m_type = desc;
    uno_ExtEnvironment* uno = m_factory->m_uno_env->pExtEnv;
    void* registered = static_cast<uno_Interface*>(proxy);
    uno->registerProxyInterface(uno, &registered, &freeProxy, identifier.handle(), desc);
    void* native = nullptr;
    // Maps registered rather than proxy, since the environment may have replaced it with a record
    // already known under the same identifier and type.
    m_factory->m_uno_to_cxx->mapInterface(m_factory->m_uno_to_cxx, &native, registered, desc);
    // Drops the creation reference, 1 to 0 if the mapping took none, which revokes the record;
    // otherwise the mapped object now keeps it alive.
    static_cast<uno_Interface*>(registered)->release(static_cast<uno_Interface*>(registered));
    if (!native)
        return {};
    Any answer(&native, type);
    static_cast<XInterface*>(native)->release();
    return answer;
}
} // namespace qtoc

extern "C" __attribute__((visibility("default"))) zvq::uno::XInterface*
qtoc_FactoryImpl_get_implementation(zvq::uno::XComponentContext*, const zvq::uno::Sequence<zvq::uno::Any>&)
{
    auto* factory = new qtoc::FactoryImpl;
    // The reference taken here passes to the caller, who must release it.
    factory->acquire();
    return static_cast<cppu::OWeakObject*>(factory);
}
