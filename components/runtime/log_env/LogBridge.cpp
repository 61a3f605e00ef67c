// "uno:log": one thread inside at a time; its mappings call a probe around every proxied call.
#include "components/runtime/purpenvhelper/ExclusiveBridge.hpp"
#include "components/runtime/purpenvhelper/PurposeEnvironment.hpp"

namespace
{
class LogBridge final : public purpenv::ExclusiveBridge
{
};

// Observes without effect: writes nothing and changes no value.
void logProbe(bool, void*, void*, _typelib_TypeDescriptionReference*, _typelib_MethodParameter*, sal_Int32,
              const _typelib_TypeDescription*, void*, void*[], uno_Any**)
{
}
} // namespace

extern "C" PURPENV_PUBLIC void uno_initEnvironment(uno_Environment* env)
{
    cppu::helper::purpenv::Environment_initWithEnterable(env, new LogBridge);
}

extern "C" PURPENV_PUBLIC void uno_ext_getMapping(uno_Mapping** ppMapping, uno_Environment* from, uno_Environment* to)
{
    cppu::helper::purpenv::createMapping(ppMapping, from, to, &logProbe, nullptr);
}
