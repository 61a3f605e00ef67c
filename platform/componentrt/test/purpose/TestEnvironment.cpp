// A purpose environment whose enterable lets every thread in and says who it is.
#include "platform/componentrt/Enterable.hpp"
#include "platform/componentrt/Mapping.hpp"

namespace
{
class TestEnterable final : public cppu::Enterable
{
public:
    void enter() override {}
    void leave() override {}
    void dispatchInside(uno_EnvCallee* callee, va_list* pParam) override { callee(pParam); }
    void dispatchOutside(uno_EnvCallee* callee, va_list* pParam) override { callee(pParam); }
    bool checkValid(rtl::OUString* reason) override
    {
        *reason = u"test environment";
        return true;
    }
};

TestEnterable enterable; // lives as long as the library, which is never unloaded
} // namespace

extern "C" __attribute__((visibility("default"))) void uno_initEnvironment(uno_Environment* env)
{
    env->pReserved = static_cast<cppu::Enterable*>(&enterable);
}

extern "C" __attribute__((visibility("default"))) void uno_ext_getMapping(uno_Mapping** ppMapping, uno_Environment*,
                                                                        uno_Environment*)
{
    *ppMapping = nullptr;
}
