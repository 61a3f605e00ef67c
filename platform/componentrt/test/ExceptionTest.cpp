/*
 * Checks the way from a caught exception to an Any and back: getCaughtException keeps the thrown
 * type, and throwException throws that type again with its fields.
 */
#include "platform/componentrt/Exceptions.hpp"

#include <gtest/gtest.h>

using namespace zvq::uno;
using com::kelt::varn::lang::IllegalArgumentException;

TEST(ExceptionTest, CaughtExceptionKeepsItsTypeThroughAnAny)
{
    Any caught;
    try
    {
        throw DeploymentException(u"gone");
    }
    catch (const Exception&)
    {
        // Must run inside the handler, while the exception is still current. The handler names
        // only the base, yet the Any holds the DeploymentException.
        caught = cppu::getCaughtException();
    }
    EXPECT_EQ(caught.getValueTypeName(), u"zvq.uno.DeploymentException");
    RuntimeException base;
    // Extraction works into a base of the held type and fails for an unrelated one.
    ASSERT_TRUE(caught >>= base);
    EXPECT_EQ(base.Message, u"gone");
    IllegalArgumentException other;
    EXPECT_FALSE(caught >>= other);
    EXPECT_THROW(cppu::throwException(caught), DeploymentException);
}

TEST(ExceptionTest, ThrowingFromAnAnyKeepsTheFields)
{
    Any held(IllegalArgumentException(u"bad argument", {}, 3));
    try
    {
        cppu::throwException(held);
    }
    catch (const IllegalArgumentException& e)
    {
        EXPECT_EQ(e.Message, u"bad argument");
        EXPECT_EQ(e.ArgumentPosition, 3);
    }
    // An Any that holds a number has no exception to throw, so a RuntimeException comes instead.
    EXPECT_THROW(cppu::throwException(Any(sal_Int32(1))), RuntimeException);
}

TEST(ExceptionTest, ForeignExceptionsGiveAVoidAny)
{
    try
    {
        throw std::runtime_error("not ours");
    }
    catch (...)
    {
        EXPECT_FALSE(cppu::getCaughtException().hasValue());
    }
}
