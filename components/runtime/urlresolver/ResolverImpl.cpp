/*
 * Resolves a UNO URL in one pass: the URL is split into connection, protocol and object name, a
 * connector opens the connection, a bridge is built over it, and the bridge is asked for the
 * object. The connector comes from the service manager taken at construction, while the bridge
 * factory is looked up through the context on each call. Both services are queried for their
 * interface, and a null result becomes an exception.
 */
#include "components/runtime/urlresolver/ResolverImpl.hpp"

#include "components/runtime/TypeHelpers.hpp"

#include "platform/componentrt/UnoUrl.hpp"

namespace remotebridges
{
using com::kelt::varn::bridge::XBridge;
using com::kelt::varn::bridge::XBridgeFactory2;
using com::kelt::varn::connection::ConnectionSetupException;
using com::kelt::varn::connection::XConnection;
using com::kelt::varn::connection::XConnector;
using rtl::OUString;
using runtimeservices::unsatisfiedQuery;
using zvq::uno::Reference;
using zvq::uno::XInterface;

namespace
{
constexpr char16_t bridgeFactoryService[] = u"com.kelt.varn.bridge.BridgeFactory";
} // namespace

// A null context leaves m_manager null, so resolve throws at its connector check and never reaches
// bridgeFactory, which uses m_context without testing it.
ResolverImpl::ResolverImpl(const Reference<zvq::uno::XComponentContext>& context)
    : m_manager(context.is() ? context->getServiceManager() : nullptr), m_context(context)
{
}

OUString ResolverImpl::getImplementationName() { return u"com.kelt.varn.comp.bridge.UnoUrlResolver"; }

bool ResolverImpl::supportsService(const OUString& serviceName) { return cppu::supportsService(this, serviceName); }

zvq::uno::Sequence<OUString> ResolverImpl::getSupportedServiceNames() { return {u"com.kelt.varn.bridge.UnoUrlResolver"}; }

Reference<XBridgeFactory2> ResolverImpl::bridgeFactory()
{
    const OUString failure = OUString(u"component context fails to supply service ") + bridgeFactoryService +
                             u" of type com.kelt.varn.bridge.XBridgeFactory2";
    Reference<XInterface> made;
    try
    {
        Reference<com::kelt::varn::lang::XMultiComponentFactory> manager = m_context->getServiceManager();
        if (manager.is())
            made = manager->createInstanceWithContext(bridgeFactoryService, m_context);
    }
    catch (const zvq::uno::RuntimeException&)
    {
        // RuntimeException derives from Exception, so without this earlier handler the next one
        // would turn it into a DeploymentException.
        throw;
    }
    catch (const zvq::uno::Exception& e)
    {
        throw zvq::uno::DeploymentException(failure + u": " + e.Message, m_context);
    }
    Reference<XBridgeFactory2> factory(made, zvq::uno::UNO_QUERY);
    if (!factory.is())
        throw zvq::uno::DeploymentException(failure, m_context);
    return factory;
}

Reference<XInterface> ResolverImpl::resolve(const OUString& url)
{
    OUString protocol, connection, objectName;
    try
    {
        cppu::UnoUrl parsed(url);
        protocol = parsed.getProtocol().getDescriptor();
        connection = parsed.getConnection().getDescriptor();
        objectName = parsed.getObjectName();
    }
    catch (const rtl::MalformedUriException& e)
    {
        throw ConnectionSetupException(e.getMessage());
    }
    Reference<XConnector> connector;
    if (m_manager.is())
        connector.set(m_manager->createInstanceWithContext(u"com.kelt.varn.connection.Connector", m_context),
                      zvq::uno::UNO_QUERY);
    if (!connector.is())
        throw zvq::uno::RuntimeException(unsatisfiedQuery(XConnector::static_type()));
    Reference<XConnection> link = connector->connect(connection);
    // The factory is fetched only once the connection stands, so a missing factory shows up after
    // the peer was contacted.
    Reference<XBridge> bridge = bridgeFactory()->createBridge(OUString(), protocol, link, nullptr);
    return bridge->getInstance(objectName);
}
} // namespace remotebridges

extern "C" __attribute__((visibility("default"))) zvq::uno::XInterface*
remotebridges_ResolverImpl_get_implementation(zvq::uno::XComponentContext* context,
                                              const zvq::uno::Sequence<zvq::uno::Any>&)
{
    auto* resolver = new remotebridges::ResolverImpl(context);
    // The raw pointer returned carries this one reference, which the caller must release. The cast
    // through OWeakObject picks one of the several XInterface bases.
    resolver->acquire();
    return static_cast<cppu::OWeakObject*>(resolver);
}
