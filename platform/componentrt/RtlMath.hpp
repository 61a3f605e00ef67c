// Number parsing, rounding and formatting of the office core (rtl_math_*).
#pragma once

#include "platform/componentrt/RtlString.hpp"

extern "C" {

enum rtl_math_StringFormat
{
    rtl_math_StringFormat_E,        // scientific, "E" exponent
    rtl_math_StringFormat_F,        // fixed
    rtl_math_StringFormat_G,        // the shorter of the two, as printf's %G
    rtl_math_StringFormat_Automatic // fixed for 1e-5 <= |value| < 1e15, else scientific
};

// With it, F and Automatic write the shortest text that reads back as the same value.
inline constexpr sal_Int32 rtl_math_DecimalPlaces_Max = 0x7FFFFFF;

enum rtl_math_ConversionStatus
{
    rtl_math_ConversionStatus_Ok,
    rtl_math_ConversionStatus_OutOfRange
};

enum rtl_math_RoundingMode
{
    rtl_math_RoundingMode_Corrected, // half away from zero, after 15 significant digits
    rtl_math_RoundingMode_Down,
    rtl_math_RoundingMode_Up,
    rtl_math_RoundingMode_Floor,
    rtl_math_RoundingMode_Ceiling,
    rtl_math_RoundingMode_HalfDown,
    rtl_math_RoundingMode_HalfUp,
    rtl_math_RoundingMode_HalfEven
};

// Writes the value into *result at insertAt (a new string when *result is null); groups gives
// the size of the digit groups of the integer part (0 ends the list), used with a non-zero
// group separator.
COMPONENTRT_PUBLIC void rtl_math_doubleToUString(rtl_uString** result, sal_Int32* resultCapacity,
                                                 sal_Int32 resultInsertAt, double value, rtl_math_StringFormat format,
                                                 sal_Int32 decPlaces, sal_Unicode decSeparator,
                                                 const sal_Int32* groups, sal_Unicode groupSeparator,
                                                 sal_Bool eraseTrailingDecZeros);
// Reads a number after optional blanks and a sign: digits (with group separators between
// digits), a decimal separator with digits, an exponent. *parsedEnd is begin when nothing was read.
COMPONENTRT_PUBLIC double rtl_math_uStringToDouble(const sal_Unicode* begin, const sal_Unicode* end,
                                                   sal_Unicode decSeparator, sal_Unicode groupSeparator,
                                                   rtl_math_ConversionStatus* status, const sal_Unicode** parsedEnd);
COMPONENTRT_PUBLIC double rtl_math_round(double value, int decimals, rtl_math_RoundingMode mode);
COMPONENTRT_PUBLIC double rtl_math_pow10Exp(double value, int exponent);
}
