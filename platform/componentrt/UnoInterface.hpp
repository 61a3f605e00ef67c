// The binary interface record of the "uno" environment: acquire, release and one dispatch entry
// that runs any member. A call never throws; an exception arrives in the exception slot.
#pragma once

#include "platform/componentrt/UnoData.hpp"

extern "C" {

struct _uno_Interface;
// member: the method or attribute description; ret: the return buffer (null for an attribute
// write); args: one pointer per parameter (the new value for a write); exception: set to point
// at a constructed exception any when one was raised, else to null.
using uno_DispatchMethod = void (*)(_uno_Interface* self, const typelib_TypeDescription* member, void* ret,
                                    void* args[], uno_Any** exception);

struct _uno_Interface
{
    void (*acquire)(_uno_Interface* self);
    void (*release)(_uno_Interface* self);
    uno_DispatchMethod pDispatcher;
};
using uno_Interface = _uno_Interface;
}
