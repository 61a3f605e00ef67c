/*
 * Defines the virtual destructor through which ReleaseRef deletes the derived object.
 */
#include "platform/componentrt/VvRef.hpp"

tools::VvRefBase::~VvRefBase() = default;
