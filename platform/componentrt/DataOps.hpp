// Internal to the runtime library: the value engine behind the uno_ data functions. Values come
// as C++ values or binary values, which differ only in how interfaces inside them are held.
#pragma once

#include "platform/componentrt/UnoData.hpp"

namespace componentrt::detail
{
enum class Repr
{
    Cpp,
    Binary
};

inline Repr reprOf(uno_AcquireFunc acquire, uno_ReleaseFunc release = nullptr)
{
    return acquire == &cpp_acquire || release == &cpp_release ? Repr::Cpp : Repr::Binary;
}

// Maps one interface (of the given interface type) into the target; the result is acquired.
struct Converter
{
    Repr from;
    Repr to;
    void* (*map)(void* context, void* object, typelib_TypeDescriptionReference* type);
    void* context;
};

// A new sequence of "length" elements: the first "copied" copied from source, the rest made new.
uno_Sequence* buildSequence(typelib_TypeDescriptionReference* type, const char* source, sal_Int32 copied,
                            sal_Int32 length, Repr repr);
void destroySequence(uno_Sequence* sequence, typelib_TypeDescriptionReference* type, Repr repr);
void anyConstruct(uno_Any* dest, const void* source, typelib_TypeDescriptionReference* type, Repr repr);
void anyDestruct(uno_Any* value, Repr repr);
void acquireInterface(void* object, Repr repr);
void releaseInterface(void* object, Repr repr);
void constructValue(void* memory, typelib_TypeDescriptionReference* type, Repr repr);
void copyValue(void* memory, const void* source, typelib_TypeDescriptionReference* type, Repr repr);
void destructValue(void* value, typelib_TypeDescriptionReference* type, Repr repr);
bool equalValues(const void* a, const void* b, typelib_TypeDescriptionReference* type, Repr repr);
void convertValue(void* dest, const void* source, typelib_TypeDescriptionReference* type, const Converter& converter);

// The converter of a registered mapping (defined with the mapping registry).
Converter converterOf(_uno_Mapping* mapping);
} // namespace componentrt::detail

namespace componentrt::detail
{
// Asks a binary interface for another type through its query member; the answer is acquired.
void* queryBinary(void* object, typelib_TypeDescriptionReference* type);
} // namespace componentrt::detail
