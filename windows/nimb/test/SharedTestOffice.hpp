#pragma once
// Test helper: one stand-in office for the whole test program, since the clipboard
// bridge remembers the office it was given for the life of the process.

#include "kit/test/TestOffice.hpp"

inline TestOffice& sharedTestOffice()
{
    static TestOffice instance;
    return instance;
}
