#include "platform/componentrt/TypeLib.hpp"
#include "platform/componentrt/XInterface.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

using rtl::OUString;

namespace
{
// A new interface that adds nothing to its base: its members are described, it is not yet
// marked complete.
typelib_TypeDescription* freshInterface()
{
    static int made = 0;
    OUString name = OUString::createFromAscii(("typelibtest.XFresh" + std::to_string(++made)).c_str());
    typelib_TypeDescriptionReference* base = zvq::uno::XInterface::static_type().getTypeLibType();
    typelib_TypeDescription* desc = nullptr;
    typelib_typedescription_newMIInterface(&desc, name.handle(), 1, &base, 0, nullptr);
    typelib_typedescription_register(&desc);
    return desc;
}

// Threads that meet one interface at once complete it together; the mark they share must be
// safe to read and set from each (a ThreadSanitizer build checks that).
TEST(TypeLibTest, ThreadsCompletingOneInterfaceAtOnceAllSeeItComplete)
{
    typelib_TypeDescription* desc = freshInterface();
    ASSERT_FALSE(desc->bComplete);
    std::latch start(2);
    bool completed[2] = {false, false};
    auto complete = [&](int i)
    {
        typelib_TypeDescription* mine = desc;
        start.arrive_and_wait();
        completed[i] = typelib_typedescription_complete(&mine) && mine->bComplete;
    };
    std::thread other(complete, 1);
    complete(0);
    other.join();
    EXPECT_TRUE(completed[0]);
    EXPECT_TRUE(completed[1]);
}
} // namespace
