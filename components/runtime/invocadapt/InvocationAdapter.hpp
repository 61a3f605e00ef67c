// FactoryImpl makes adapters that let an object offering only dynamic invocation implement typed
// interfaces: each call on an adapter becomes a call by name on the receiver, and what comes back
// is converted to the declared types. Adapters live in "uno" and reach callers through a mapping
// into "mscx"; the factory shares one adapter per receiver and set of types. Calls run on the
// caller's thread; the registry is guarded by the factory's mutex.
#pragma once

#include "platform/componentrt/ComponentContext.hpp"
#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/Mapping.hpp"
#include "platform/componentrt/OslMutex.hpp"
#include "platform/componentrt/Script.hpp"
#include "platform/componentrt/UnoInterface.hpp"

#include <atomic>
#include <set>
#include <unordered_map>
#include <vector>

namespace invocadapt
{
class FactoryImpl;
struct InvocationAdapter;

// One requested interface of an adapter as a binary record.
struct AdapterInterface : uno_Interface
{
    InvocationAdapter* m_adapter = nullptr;
    typelib_TypeDescription* m_type = nullptr; // held
};

// Shares one count among its interfaces; destroyed by FactoryImpl::releaseAdapter.
struct InvocationAdapter
{
    InvocationAdapter(FactoryImpl* factory, void* key,
                      const zvq::uno::Reference<com::kelt::varn::script::XInvocation>& receiver,
                      const zvq::uno::Sequence<zvq::uno::Type>& types);
    ~InvocationAdapter();
    InvocationAdapter(const InvocationAdapter&) = delete;
    InvocationAdapter& operator=(const InvocationAdapter&) = delete;

    std::atomic<sal_Int32> m_count{1};
    FactoryImpl* m_factory; // held
    void* m_key;
    uno_Interface* m_receiver = nullptr; // the invocation in "uno", held
    std::vector<AdapterInterface> m_interfaces;

private:
    void freeTaken();
};

class FactoryImpl final
    : public cppu::WeakImplHelper<com::kelt::varn::lang::XServiceInfo,
                                  com::kelt::varn::script::XInvocationAdapterFactory>
{
public:
    explicit FactoryImpl(const zvq::uno::Reference<zvq::uno::XComponentContext>& context);
    ~FactoryImpl() override;

    rtl::OUString getImplementationName() override;
    bool supportsService(const rtl::OUString& serviceName) override;
    zvq::uno::Sequence<rtl::OUString> getSupportedServiceNames() override;

    zvq::uno::Reference<zvq::uno::XInterface>
    makeAdapter(const zvq::uno::Reference<com::kelt::varn::script::XInvocation>& receiver,
                const zvq::uno::Sequence<zvq::uno::Type>& types) override;

    // Under m_mutex: the first live adapter of the key covering every type, or null.
    InvocationAdapter* findMatchingAdapter(void* key, const zvq::uno::Sequence<zvq::uno::Type>& types);
    void releaseAdapter(InvocationAdapter* adapter);

    // Binary helpers of the calls through adapters (AdapterDispatch.cpp).
    bool assignWithConversion(void* dest, typelib_TypeDescriptionReference* type, uno_Any* source,
                              uno_Any** exception);
    bool constructWithConversion(void* dest, typelib_TypeDescriptionReference* type, uno_Any* source,
                                 uno_Any** exception);
    void translateInvocationError(uno_Any* raised, uno_Any** exception);
    void raise(uno_Any** exception, const rtl::OUString& message);
    zvq::uno::Any toNative(uno_Any* binary);

    uno_Mapping* m_uno_to_cxx = nullptr;
    uno_Mapping* m_cxx_to_uno = nullptr;
    uno_Interface* m_converter = nullptr; // in "uno"
    typelib_TypeDescription* m_invokeMember = nullptr;
    typelib_TypeDescription* m_setMember = nullptr;
    typelib_TypeDescription* m_getMember = nullptr;
    typelib_TypeDescription* m_anySequence = nullptr;
    typelib_TypeDescription* m_shortSequence = nullptr;
    typelib_TypeDescription* m_convertMember = nullptr;

private:
    void takeDescriptions();
    void freeTaken();

    osl::Mutex m_mutex;
    std::unordered_map<void*, std::set<InvocationAdapter*>> m_registry;
};

// The dispatch entry of every AdapterInterface.
void dispatchAdapter(uno_Interface* self, const typelib_TypeDescription* member, void* ret, void* args[],
                     uno_Any** exception);
} // namespace invocadapt
