// Basic integer types, the export attribute and the C calling convention of the stand-in
// component runtime. Included by every runtime header.
#pragma once

#include <cstddef>
#include <cstdint>

// Every class and function of the runtime is reached from components built with hidden
// visibility: exceptions and interfaces must keep one identity across shared objects.
#define COMPONENTRT_PUBLIC __attribute__((visibility("default")))

using sal_Int8 = std::int8_t;
using sal_uInt8 = std::uint8_t;
using sal_Int16 = std::int16_t;
using sal_uInt16 = std::uint16_t;
using sal_Int32 = std::int32_t;
using sal_uInt32 = std::uint32_t;
using sal_Int64 = std::int64_t;
using sal_uInt64 = std::uint64_t;
using sal_Unicode = char16_t;
using sal_Bool = unsigned char;
using sal_Size = std::size_t;
using sal_IntPtr = std::intptr_t;

// Wait times of the osl functions.
struct TimeValue
{
    sal_uInt32 Seconds;
    sal_uInt32 Nanosec;
};
