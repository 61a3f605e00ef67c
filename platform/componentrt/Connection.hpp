// The office core's connection and bridge interfaces that the component URL resolver uses,
// with their exceptions.
#pragma once

#include "platform/componentrt/Lang.hpp"

namespace com::kelt::varn::connection
{
using rtl::OUString;
using zvq::uno::Reference;
using zvq::uno::Sequence;
using zvq::uno::Type;
using zvq::uno::XInterface;

// The destructor is declared here and defined out of line, as are the type functions.
// getDynamicType() is virtual, so code that caught the base Exception can still learn the concrete
// type, while static_type() names the type without an object.
class COMPONENTRT_PUBLIC NoConnectException : public zvq::uno::Exception
{
public:
    using Exception::Exception;
    ~NoConnectException() override;
    const Type& getDynamicType() const override;
    static const Type& static_type();
};

class COMPONENTRT_PUBLIC ConnectionSetupException : public zvq::uno::Exception
{
public:
    using Exception::Exception;
    ~ConnectionSetupException() override;
    const Type& getDynamicType() const override;
    static const Type& static_type();
};

// The order of the pure virtual functions fixes their places in the vtable. Inserting or
// reordering one breaks callers and implementations that are not rebuilt together.
class COMPONENTRT_PUBLIC XConnection : public XInterface
{
public:
    virtual sal_Int32 read(Sequence<sal_Int8>& data, sal_Int32 count) = 0;
    virtual void write(const Sequence<sal_Int8>& data) = 0;
    virtual void flush() = 0;
    virtual void close() = 0;
    virtual OUString getDescription() = 0;
    static const Type& static_type();

protected:
    // Protected and not virtual, so nobody can delete a connection through this interface. Its
    // lifetime is governed by acquire() and release(), which Reference calls.
    ~XConnection() = default;
};

class COMPONENTRT_PUBLIC XConnector : public XInterface
{
public:
    // Throws NoConnectException or ConnectionSetupException.
    virtual Reference<XConnection> connect(const OUString& description) = 0;
    static const Type& static_type();

protected:
    ~XConnector() = default;
};
} // namespace com::kelt::varn::connection

namespace com::kelt::varn::bridge
{
using rtl::OUString;
using zvq::uno::Reference;
using zvq::uno::Type;
using zvq::uno::XInterface;

// getInstance() has the same signature here as in XBridge, so a class that implements both
// interfaces overrides both with a single function unless it splits them into separate objects.
class COMPONENTRT_PUBLIC XInstanceProvider : public XInterface
{
public:
    virtual Reference<XInterface> getInstance(const OUString& name) = 0;
    static const Type& static_type();

protected:
    ~XInstanceProvider() = default;
};

class COMPONENTRT_PUBLIC XBridge : public XInterface
{
public:
    // The remote object of that name, or null.
    virtual Reference<XInterface> getInstance(const OUString& name) = 0;
    virtual OUString getName() = 0;
    virtual OUString getDescription() = 0;
    static const Type& static_type();

protected:
    ~XBridge() = default;
};

// The connection passed in has the type that XConnector::connect() returns, so connecting comes
// before bridging.
class COMPONENTRT_PUBLIC XBridgeFactory2 : public XInterface
{
public:
    virtual Reference<XBridge> createBridge(const OUString& name, const OUString& protocol,
                                            const Reference<connection::XConnection>& connection,
                                            const Reference<XInstanceProvider>& instanceProvider) = 0;
    static const Type& static_type();

protected:
    ~XBridgeFactory2() = default;
};

// The result is a plain XInterface; a caller has to query it for the interface it really needs.
class COMPONENTRT_PUBLIC XUnoUrlResolver : public XInterface
{
public:
    // Throws connection::NoConnectException, connection::ConnectionSetupException and
    // lang::IllegalArgumentException.
    virtual Reference<XInterface> resolve(const OUString& url) = 0;
    static const Type& static_type();

protected:
    ~XUnoUrlResolver() = default;
};
} // namespace com::kelt::varn::bridge
