// "uno:unsafe": one thread inside at a time; its mappings forward without a probe.
#include "components/runtime/purpenvhelper/ExclusiveBridge.hpp"
#include "components/runtime/purpenvhelper/PurposeEnvironment.hpp"

namespace
{
class UnsafeBridge final : public purpenv::ExclusiveBridge
{
};
} // namespace

extern "C" PURPENV_PUBLIC void uno_initEnvironment(uno_Environment* env)
{
    cppu::helper::purpenv::Environment_initWithEnterable(env, new UnsafeBridge);
}

extern "C" PURPENV_PUBLIC void uno_ext_getMapping(uno_Mapping** ppMapping, uno_Environment* from, uno_Environment* to)
{
    cppu::helper::purpenv::createMapping(ppMapping, from, to, nullptr, nullptr);
}
