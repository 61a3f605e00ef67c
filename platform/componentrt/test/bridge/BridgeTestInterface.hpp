// A test interface for the binary bridge: in, out and in-out parameters of every value kind, an
// attribute, a declared exception and a struct that holds an interface.
#pragma once

#include "platform/componentrt/Bridge.hpp"
#include "platform/componentrt/Exceptions.hpp"

namespace bridgetest
{
using rtl::OUString;
using zvq::uno::Any;
using zvq::uno::Reference;
using zvq::uno::Sequence;
using zvq::uno::XInterface;

struct Holder
{
    OUString Name;
    Reference<XInterface> Object;
    friend bool operator==(const Holder& a, const Holder& b) { return a.Name == b.Name && a.Object == b.Object; }
    static const zvq::uno::Type& static_type();
};

class XBridgeTest : public XInterface
{
public:
    // Returns the old in-out value, sets in-out and out to in.
    virtual Any echo(const Any& in, Any& inout, Any& out) = 0;
    // inout doubles, out is a quarter of the sum, textOut is text reversed; returns the sum.
    virtual sal_Int64 typed(bool flag, sal_Int16& inout, double& out, const OUString& text, OUString& textOut,
                            const Sequence<sal_Int32>& numbers) = 0;
    virtual OUString getName() = 0; // attribute Name
    virtual void setName(const OUString& name) = 0;
    // kind 1: com.kelt.varn.lang.IllegalArgumentException (declared); 2: RuntimeException;
    // 3: a std::runtime_error.
    virtual void fail(sal_Int32 kind) = 0;
    virtual Holder hold(const Holder& holder) = 0;
    static const zvq::uno::Type& static_type();

protected:
    ~XBridgeTest() = default;
};

// Registers the interface's bridge halves (once).
void registerBridge();
} // namespace bridgetest
