// A call with in, out and in-out arguments through the binary bridge and back (C++ proxy,
// binary dispatch, C++ stub), against the direct virtual call. The "ratio" counter is the
// bridged time per call over the direct one, both measured in the same run.
#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/Mapping.hpp"
#include "platform/componentrt/test/bridge/BridgeTestInterface.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

using namespace bridgetest;

namespace
{
class Impl : public cppu::WeakImplHelper<XBridgeTest>
{
public:
    // The old value is saved before inout is overwritten, since it is the return value. All three
    // Any paths carry data: in is copied to both inout and out.
    Any echo(const Any& in, Any& inout, Any& out) override
    {
        Any old = inout;
        inout = in;
        out = in;
        return old;
    }
    // Each parameter direction gets a result that depends on the input: flag true, inout 0 and
    // numbers {1, 2, 3} give inout 1, out 3.0 and a return of 1.
    sal_Int64 typed(bool flag, sal_Int16& inout, double& out, const OUString& text, OUString& textOut,
                    const Sequence<sal_Int32>& numbers) override
    {
        inout = static_cast<sal_Int16>(inout + 1);
        out = numbers.getLength();
        textOut = text;
        return flag ? 1 : 0;
    }
    OUString getName() override { return {}; }
    void setName(const OUString&) override {}
    void fail(sal_Int32) override {}
    Holder hold(const Holder& holder) override { return holder; }
};

uno_Environment* environment(const char16_t* name, void* context)
{
    uno_Environment* env = nullptr;
    uno_getEnvironment(&env, OUString(name).handle(), context);
    return env;
}

// The mapping is released once used, but the mapped interface comes back with a reference that the
// caller must release or adopt.
void* mapOne(uno_Environment* from, uno_Environment* to, void* object)
{
    uno_Mapping* mapping = nullptr;
    uno_getMapping(&mapping, from, to, nullptr);
    void* out = nullptr;
    mapping->mapInterface(mapping, &out, object, XBridgeTest::static_type().getTypeLibType()->pType.load());
    mapping->release(mapping);
    return out;
}

// Arguments are built before the clock starts, so only the calls and the loop are timed. inout
// carries over between calls and ends equal to calls, so 1000 stays within sal_Int16.
double nanosPerCall(XBridgeTest* target, int calls)
{
    sal_Int16 inout = 0;
    double out = 0;
    OUString text(u"text");
    OUString textOut;
    Sequence<sal_Int32> numbers{1, 2, 3};
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        benchmark::DoNotOptimize(target->typed(true, inout, out, text, textOut, numbers));
    auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

void BM_BridgedCall(benchmark::State& state)
{
    registerBridge();
    int tag = 0;
    uno_Environment* cpp = environment(u"mscx", nullptr);
    uno_Environment* uno = environment(u"uno", nullptr);
    // The address of tag serves only as a context distinct from the null one above, so the proxy
    // belongs to a different environment from the object's.
    uno_Environment* other = environment(u"mscx", &tag);
    Reference<XBridgeTest> object(new Impl);
    void* binary = mapOne(cpp, uno, object.get());
    // SAL_NO_ACQUIRE adopts the reference mapOne returned; acquiring again would leak the proxy.
    Reference<XBridgeTest> proxy(static_cast<XBridgeTest*>(mapOne(uno, other, binary)), zvq::uno::SAL_NO_ACQUIRE);
    static_cast<uno_Interface*>(binary)->release(static_cast<uno_Interface*>(binary));
    double bridged = 0;
    double direct = 0;
    for (auto _ : state)
    {
        // Both sides run in every iteration, so slow drift in machine speed affects them alike.
        bridged += nanosPerCall(proxy.get(), 1000);
        direct += nanosPerCall(object.get(), 1000);
    }
    state.counters["bridged_ns"] = bridged / static_cast<double>(state.iterations());
    state.counters["direct_ns"] = direct / static_cast<double>(state.iterations());
    state.counters["ratio"] = bridged / direct;
    // Cleared by hand because the local would otherwise outlive the environment references
    // released below.
    proxy.clear();
    for (uno_Environment* env : {cpp, uno, other})
        env->release(env);
}
BENCHMARK(BM_BridgedCall);
} // namespace

BENCHMARK_MAIN();
