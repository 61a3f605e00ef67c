// Types of the detection, connection and bridge interfaces and exceptions.
#include "platform/componentrt/Connection.hpp"
#include "platform/componentrt/Detection.hpp"
#include "platform/componentrt/ValueType.hpp"

using cppu::detail::interfaceType;
using zvq::uno::Type;
using zvq::uno::XInterface;

namespace com::kelt::varn::io
{
// The type object is a function-local static: the first call builds it, later calls return the
// same reference, and threads racing on the first call wait for one initialization. If building
// throws, the next call tries again.
const Type& XInputStream::static_type()
{
    // Calling the base's static_type() as an argument builds the base type first, so the order in
    // which source files initialize their statics doesn't matter. The list names just the members
    // added to XInterface, in the header's declaration order.
    static const Type type = interfaceType("com.kelt.varn.io.XInputStream", XInterface::static_type(),
                                           {"readBytes", "readSomeBytes", "skipBytes", "available", "closeInput"});
    return type;
}

const Type& XSeekable::static_type()
{
    // The base is XInterface, not XInputStream, so a stream reference doesn't convert to this
    // type; the object has to be queried for it.
    static const Type type =
        interfaceType("com.kelt.varn.io.XSeekable", XInterface::static_type(), {"seek", "getPosition", "getLength"});
    return type;
}
} // namespace com::kelt::varn::io

namespace com::kelt::varn::document
{
const Type& XExtendedFilterDetection::static_type()
{
    static const Type type =
        interfaceType("com.kelt.varn.document.XExtendedFilterDetection", XInterface::static_type(), {"detectType"});
    return type;
}
} // namespace com::kelt::varn::document

namespace com::kelt::varn::connection
{
// Defaulted outside the class, so the destructor is compiled once here instead of inline in its
// users.
NoConnectException::~NoConnectException() = default;
// Reports this class's own type, so a subclass must override it to be reported as itself.
const Type& NoConnectException::getDynamicType() const { return static_type(); }
const Type& NoConnectException::static_type()
{
    // Exceptions pass their C++ class as a template argument and their base by address, which
    // stays valid because static_type() returns a reference.
    static const Type type = cppu::detail::valueType<NoConnectException>(
        typelib_TypeClass_EXCEPTION, "com.kelt.varn.connection.NoConnectException", &zvq::uno::Exception::static_type());
    return type;
}

ConnectionSetupException::~ConnectionSetupException() = default;
const Type& ConnectionSetupException::getDynamicType() const { return static_type(); }
const Type& ConnectionSetupException::static_type()
{
    static const Type type = cppu::detail::valueType<ConnectionSetupException>(
        typelib_TypeClass_EXCEPTION, "com.kelt.varn.connection.ConnectionSetupException",
        &zvq::uno::Exception::static_type());
    return type;
}

const Type& XConnection::static_type()
{
    static const Type type = interfaceType("com.kelt.varn.connection.XConnection", XInterface::static_type(),
                                           {"read", "write", "flush", "close", "getDescription"});
    return type;
}

const Type& XConnector::static_type()
{
    static const Type type =
        interfaceType("com.kelt.varn.connection.XConnector", XInterface::static_type(), {"connect"});
    return type;
}
} // namespace com::kelt::varn::connection

namespace com::kelt::varn::bridge
{
const Type& XInstanceProvider::static_type()
{
    static const Type type =
        interfaceType("com.kelt.varn.bridge.XInstanceProvider", XInterface::static_type(), {"getInstance"});
    return type;
}

const Type& XBridge::static_type()
{
    // Shares the name getInstance with XInstanceProvider, but both derive directly from
    // XInterface, so neither type is assignable to the other.
    static const Type type = interfaceType("com.kelt.varn.bridge.XBridge", XInterface::static_type(),
                                           {"getInstance", "getName", "getDescription"});
    return type;
}

const Type& XBridgeFactory2::static_type()
{
    static const Type type =
        interfaceType("com.kelt.varn.bridge.XBridgeFactory2", XInterface::static_type(), {"createBridge"});
    return type;
}

const Type& XUnoUrlResolver::static_type()
{
    static const Type type =
        interfaceType("com.kelt.varn.bridge.XUnoUrlResolver", XInterface::static_type(), {"resolve"});
    return type;
}
} // namespace com::kelt::varn::bridge
