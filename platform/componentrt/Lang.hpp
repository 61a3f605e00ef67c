// The office core's basic interfaces and records of "com.kelt.varn.lang": type and service
// information, event listeners, locales and the service factories.
#pragma once

#include "platform/componentrt/Exceptions.hpp"

namespace zvq::uno
{
// XMultiComponentFactory takes references to this class, and this class returns one to
// XMultiComponentFactory. Declaring the name early breaks the circle.
class XComponentContext;
}

namespace com::kelt::varn::lang
{
using rtl::OUString;
using zvq::uno::Any;
using zvq::uno::Reference;
using zvq::uno::Sequence;
using zvq::uno::Type;
using zvq::uno::XInterface;

// LanguageTag fills this in two ways: "de-AT" becomes {"de", "AT", ""}, while a tag with more
// parts puts "qlt" in Language and the whole tag in Variant. Code that reads Language alone must
// expect "qlt".
struct COMPONENTRT_PUBLIC Locale
{
    OUString Language;
    OUString Country;
    OUString Variant;
    // Compares all three strings, so the same language with and without a Country is unequal.
    bool operator==(const Locale&) const = default;
    static const Type& static_type();
};

// The base record for events: LinguEvent derives from it and adds flags to Source.
struct COMPONENTRT_PUBLIC EventObject
{
    Reference<XInterface> Source;
    bool operator==(const EventObject&) const = default;
    static const Type& static_type();
};

class COMPONENTRT_PUBLIC XTypeProvider : public XInterface
{
public:
    // The order of the pure virtual functions matters in each interface here, as static_type lists
    // the operation names in the same order.
    virtual Sequence<Type> getTypes() = 0;
    virtual Sequence<sal_Int8> getImplementationId() = 0;
    static const Type& static_type();

protected:
    // The destructor is protected in each of these interfaces, so code that holds only an
    // interface pointer cannot delete the object through it.
    ~XTypeProvider() = default;
};

class COMPONENTRT_PUBLIC XServiceInfo : public XInterface
{
public:
    virtual OUString getImplementationName() = 0;
    virtual bool supportsService(const OUString& serviceName) = 0;
    virtual Sequence<OUString> getSupportedServiceNames() = 0;
    static const Type& static_type();

protected:
    ~XServiceInfo() = default;
};

class COMPONENTRT_PUBLIC XServiceDisplayName : public XInterface
{
public:
    virtual OUString getDisplayName(const Locale& locale) = 0;
    static const Type& static_type();

protected:
    ~XServiceDisplayName() = default;
};

// LinguEventListener extends this, so its implementations must also provide onSourceDisposed.
class COMPONENTRT_PUBLIC XEventListener : public XInterface
{
public:
    virtual void onSourceDisposed(const EventObject& source) = 0;
    static const Type& static_type();

protected:
    ~XEventListener() = default;
};

// Creates by service name alone; XMultiComponentFactory is the counterpart whose create functions
// also take a component context.
class COMPONENTRT_PUBLIC XMultiServiceFactory : public XInterface
{
public:
    virtual Reference<XInterface> createInstance(const OUString& serviceName) = 0;
    virtual Reference<XInterface> createInstanceWithArguments(const OUString& serviceName,
                                                              const Sequence<Any>& arguments) = 0;
    virtual Sequence<OUString> getAvailableServiceNames() = 0;
    static const Type& static_type();

protected:
    ~XMultiServiceFactory() = default;
};

class COMPONENTRT_PUBLIC XMultiComponentFactory : public XInterface
{
public:
    virtual Reference<XInterface> createInstanceWithContext(const OUString& serviceName,
                                                            const Reference<zvq::uno::XComponentContext>& context) = 0;
    // The context comes last, after the arguments, unlike in createInstanceWithContext, where it
    // directly follows the name.
    virtual Reference<XInterface>
    createInstanceWithArgumentsAndContext(const OUString& serviceName, const Sequence<Any>& arguments,
                                          const Reference<zvq::uno::XComponentContext>& context) = 0;
    virtual Sequence<OUString> getAvailableServiceNames() = 0;
    static const Type& static_type();

protected:
    ~XMultiComponentFactory() = default;
};
} // namespace com::kelt::varn::lang

namespace zvq::uno
{
// Stands after the lang namespace because getServiceManager names XMultiComponentFactory, which is
// declared there.
class COMPONENTRT_PUBLIC XComponentContext : public XInterface
{
public:
    // The value comes back as an Any, so the caller has to extract the type it expects.
    virtual Any getValueByName(const rtl::OUString& name) = 0;
    virtual Reference<com::kelt::varn::lang::XMultiComponentFactory> getServiceManager() = 0;
    static const Type& static_type();

protected:
    ~XComponentContext() = default;
};
} // namespace zvq::uno
