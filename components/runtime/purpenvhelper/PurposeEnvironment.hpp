// The helper that purpose environment libraries use: wraps an enterable as a purpose
// environment and builds mappings whose proxies run every call inside the source environment.
// Called by the runtime's thread that initialises the environment or asks for a mapping.
#pragma once

#include "platform/componentrt/Enterable.hpp"
#include "platform/componentrt/Mapping.hpp"

#define PURPENV_PUBLIC __attribute__((visibility("default")))

namespace cppu::helper::purpenv
{
// Called before (pre true) and after every acquire, release and call through a proxy.
using MappingProbe = void (*)(bool pre, void* proxy, void* context, _typelib_TypeDescriptionReference* returnType,
                              _typelib_MethodParameter* params, sal_Int32 nParams,
                              const _typelib_TypeDescription* member, void* ret, void* args[],
                              uno_Any** exception);

// Takes ownership of the enterable.
PURPENV_PUBLIC void Environment_initWithEnterable(uno_Environment* env, cppu::Enterable* enterable);
PURPENV_PUBLIC void createMapping(uno_Mapping** ppMapping, uno_Environment* from, uno_Environment* to,
                                  MappingProbe probe = nullptr, void* context = nullptr);
} // namespace cppu::helper::purpenv
