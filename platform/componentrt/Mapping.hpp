// Mappings carry interfaces from one environment into another. They are registered by source,
// target and purpose; uno_getMapping finds a registered one, makes the "mscx"-"uno" bridge,
// asks a purpose library's uno_ext_getMapping, or chains two mappings through "uno".
#pragma once

#include "platform/componentrt/Environment.hpp"

extern "C" {

struct _uno_Mapping
{
    void (*acquire)(_uno_Mapping* mapping);
    void (*release)(_uno_Mapping* mapping);
    // Releases what *ppOut holds, then stores the interface of the target environment that
    // stands for pInterface (acquired), or null.
    void (*mapInterface)(_uno_Mapping* mapping, void** ppOut, void* pInterface,
                         typelib_InterfaceTypeDescription* type);
};
using uno_Mapping = _uno_Mapping;
using uno_freeMappingFunc = void (*)(uno_Mapping* mapping);

COMPONENTRT_PUBLIC void uno_getMapping(uno_Mapping** ppMapping, uno_Environment* from, uno_Environment* to,
                                       rtl_uString* purpose);
COMPONENTRT_PUBLIC void uno_getMappingByName(uno_Mapping** ppMapping, rtl_uString* from, rtl_uString* to,
                                             rtl_uString* purpose);
// Registers *ppMapping; when another mapping is registered for the same source, target and
// purpose, the given one is freed with freeMapping and *ppMapping becomes the earlier one
// (acquired). Registering a registered mapping again counts one more registration.
COMPONENTRT_PUBLIC void uno_registerMapping(uno_Mapping** ppMapping, uno_freeMappingFunc freeMapping,
                                            uno_Environment* from, uno_Environment* to, rtl_uString* purpose);
// Drops one registration; the last one calls the mapping's free function.
COMPONENTRT_PUBLIC void uno_revokeMapping(uno_Mapping* mapping);
}
