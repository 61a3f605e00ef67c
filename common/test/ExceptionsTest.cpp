/*
 * Checks that an exception is caught through its family's base type with its message intact, and
 * has the compiler hold the inheritance tree in place.
 */
#include <gtest/gtest.h>

#include "common/Exceptions.hpp"

TEST(Exceptions, FamilyAndMessage)
{
    try
    {
        throw BadArgumentException("Invalid tile descriptor.");
    }
    catch (const BadRequestException& e)
    {
        EXPECT_STREQ(e.what(), "Invalid tile descriptor.");
    }
    static_assert(std::is_base_of_v<MirlException, BadRequestException>);
    static_assert(std::is_base_of_v<std::runtime_error, MirlException>);
    static_assert(std::is_base_of_v<MirlException, UnauthorizedRequestException>);
    static_assert(std::is_base_of_v<MirlException, StorageSpaceLowException>);
    static_assert(std::is_base_of_v<MirlException, StorageConnectionException>);
    // A handler for bad requests must not swallow a refused login.
    static_assert(!std::is_base_of_v<BadRequestException, UnauthorizedRequestException>);

    const StorageConnectionException original("unreachable");
    const StorageConnectionException copy(original);
    // The copy must carry the message too.
    EXPECT_STREQ(copy.what(), "unreachable");
}
