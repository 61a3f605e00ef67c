// The C string functions of the stand-in runtime: reference-counted UTF-16 and 8-bit strings,
// text conversion and the helpers that components call directly. Thread-safe reference counts;
// a string is immutable once made.
#pragma once

#include "platform/componentrt/SalTypes.hpp"

#include <atomic>

using rtl_TextEncoding = sal_uInt16;
inline constexpr rtl_TextEncoding RTL_TEXTENCODING_DONTKNOW = 0;
inline constexpr rtl_TextEncoding RTL_TEXTENCODING_ASCII_US = 11;
inline constexpr rtl_TextEncoding RTL_TEXTENCODING_ISO_8859_1 = 12;
inline constexpr rtl_TextEncoding RTL_TEXTENCODING_UTF8 = 76;

// 8-bit to UTF-16: per kind of fault, "error" stops the conversion there, "default" puts
// U+FFFD in place of the faulty bytes.
inline constexpr sal_uInt32 RTL_TEXTTOUNICODE_FLAGS_UNDEFINED_ERROR = 0x0001;
// The DEFAULT value contains the ERROR bit, so testing that bit alone cannot tell them apart: mask
// the flags first, then compare the whole value.
inline constexpr sal_uInt32 RTL_TEXTTOUNICODE_FLAGS_UNDEFINED_DEFAULT = 0x0003;
inline constexpr sal_uInt32 RTL_TEXTTOUNICODE_FLAGS_UNDEFINED_MASK = 0x000F;
inline constexpr sal_uInt32 RTL_TEXTTOUNICODE_FLAGS_MBUNDEFINED_ERROR = 0x0010;
inline constexpr sal_uInt32 RTL_TEXTTOUNICODE_FLAGS_MBUNDEFINED_DEFAULT = 0x0030;
// Each kind of fault has four bits of its own, so one value of each kind can be combined with
// "or".
inline constexpr sal_uInt32 RTL_TEXTTOUNICODE_FLAGS_MBUNDEFINED_MASK = 0x00F0;
inline constexpr sal_uInt32 RTL_TEXTTOUNICODE_FLAGS_INVALID_ERROR = 0x0100;
inline constexpr sal_uInt32 RTL_TEXTTOUNICODE_FLAGS_INVALID_DEFAULT = 0x0300;
inline constexpr sal_uInt32 RTL_TEXTTOUNICODE_FLAGS_INVALID_MASK = 0x0F00;
// The three DEFAULT values together, 0x0003 | 0x0030 | 0x0300, so no kind of fault stops the
// conversion.
inline constexpr sal_uInt32 OSTRING_TO_OUSTRING_CVTFLAGS = 0x0333;

// UTF-16 to 8-bit: "error" stops, "default" writes a replacement ("?", or U+FFFD in UTF-8).
inline constexpr sal_uInt32 RTL_UNICODETOTEXT_FLAGS_UNDEFINED_ERROR = 0x0001;
inline constexpr sal_uInt32 RTL_UNICODETOTEXT_FLAGS_UNDEFINED_DEFAULT = 0x0003;
inline constexpr sal_uInt32 RTL_UNICODETOTEXT_FLAGS_UNDEFINED_MASK = 0x000F;
// The same bits mean another fault in the other direction, where 0x0010 is MBUNDEFINED_ERROR; the
// two sets of flags must not be mixed.
inline constexpr sal_uInt32 RTL_UNICODETOTEXT_FLAGS_INVALID_ERROR = 0x0010;
inline constexpr sal_uInt32 RTL_UNICODETOTEXT_FLAGS_INVALID_DEFAULT = 0x0030;
inline constexpr sal_uInt32 RTL_UNICODETOTEXT_FLAGS_INVALID_MASK = 0x00F0;
// Both DEFAULT values together, 0x0003 | 0x0030.
inline constexpr sal_uInt32 OUSTRING_TO_OSTRING_CVTFLAGS = 0x0033;

inline constexpr sal_Int32 RTL_STR_MAX_VALUEOFINT64 = 65;

extern "C" {

// Header and text share one block of memory, with the text running on past the declared end of
// buffer. Such a string must therefore be made by the functions below and not copied as a struct.
struct rtl_uString
{
    std::atomic<sal_Int32> refCount;
    // Counts UTF-16 units without the terminating zero, so a surrogate pair counts as two.
    sal_Int32 length;
    // Followed by a zero at buffer[length]; the text may hold zeros of its own, so length decides
    // where it ends.
    sal_Unicode buffer[1];
};

// The 8-bit counterpart with the same layout; length counts bytes, not characters.
struct rtl_String
{
    std::atomic<sal_Int32> refCount;
    sal_Int32 length;
    char buffer[1];
};

// Here and in the functions below, *newStr must be null or a string the caller owns a reference
// to, because that reference is released when the new value is stored.
COMPONENTRT_PUBLIC void rtl_uString_new(rtl_uString** newStr);
// Copies len units, which need no terminating zero; a len of zero or less gives the empty string.
COMPONENTRT_PUBLIC void rtl_uString_newFromStr_WithLength(rtl_uString** newStr, const sal_Unicode* value,
                                                          sal_Int32 len);
// Each byte becomes one UTF-16 unit. allocExtra reserves room behind the text that length does not
// count.
COMPONENTRT_PUBLIC void rtl_uString_newFromLiteral(rtl_uString** newStr, const char* ascii, sal_Int32 len,
                                                   sal_Int32 allocExtra);
// Shares value instead of copying it: *str gets a reference of its own and the caller keeps the
// one it had.
COMPONENTRT_PUBLIC void rtl_uString_assign(rtl_uString** str, rtl_uString* value);
// Needs a string, whereas the release below also accepts null.
COMPONENTRT_PUBLIC void rtl_uString_acquire(rtl_uString* str);
COMPONENTRT_PUBLIC void rtl_uString_release(rtl_uString* str);
COMPONENTRT_PUBLIC void rtl_uString_newConcat(rtl_uString** newStr, rtl_uString* left, rtl_uString* right);
// Text before fromIndex is kept as it is; an index past the end, or an empty from, gives an
// unchanged copy.
COMPONENTRT_PUBLIC void rtl_uString_newReplaceAllFromIndexUtf16LUtf16L(rtl_uString** newStr, rtl_uString* str,
                                                                       const sal_Unicode* from, sal_Int32 fromLength,
                                                                       const sal_Unicode* to, sal_Int32 toLength,
                                                                       sal_Int32 fromIndex);
COMPONENTRT_PUBLIC void rtl_uString_newReplaceAllAsciiLAsciiL(rtl_uString** newStr, rtl_uString* str,
                                                              const char* from, sal_Int32 fromLength,
                                                              const char* to, sal_Int32 toLength);
// Removes whitespace, control characters included, at both ends but not inside the text.
COMPONENTRT_PUBLIC void rtl_uString_newTrim(rtl_uString** newStr, rtl_uString* str);
// Moves *indexUtf16 by whole code points; the walk must stay inside the string. An increment of 0
// reads the code point at the index without moving.
COMPONENTRT_PUBLIC sal_uInt32 rtl_uString_iterateCodePoints(const rtl_uString* str, sal_Int32* indexUtf16,
                                                            sal_Int32 incrementCodePoints);
// Answers the index of the first match in UTF-16 units, or -1 when there is none or subStr is
// empty.
COMPONENTRT_PUBLIC sal_Int32 rtl_ustr_indexOfAscii_WithLength(const sal_Unicode* str, sal_Int32 len,
                                                              const char* subStr, sal_Int32 subLen);
// Reads zero-terminated text after optional whitespace and a sign. A value outside the sal_Int32
// range gives 0, the same answer as for text without digits; a radix outside 2 to 36 counts as 10.
COMPONENTRT_PUBLIC sal_Int32 rtl_ustr_toInt32(const sal_Unicode* str, sal_Int16 radix);

COMPONENTRT_PUBLIC void rtl_string_new(rtl_String** newStr);
COMPONENTRT_PUBLIC void rtl_string_newFromStr_WithLength(rtl_String** newStr, const char* value, sal_Int32 len);
COMPONENTRT_PUBLIC void rtl_string_assign(rtl_String** str, rtl_String* value);
COMPONENTRT_PUBLIC void rtl_string_acquire(rtl_String* str);
COMPONENTRT_PUBLIC void rtl_string_release(rtl_String* str);
// Writes lowercase digits and a terminating zero to str and answers the length without that zero.
COMPONENTRT_PUBLIC sal_Int32 rtl_str_valueOfInt64(char* str, sal_Int64 value, sal_Int16 radix);

// Conversions; a fault whose flag says "error" ends the text there and makes the
// rtl_convert* functions answer false.
COMPONENTRT_PUBLIC void rtl_string2UString(rtl_uString** newStr, const char* str, sal_Int32 len,
                                           rtl_TextEncoding encoding, sal_uInt32 convertFlags);
COMPONENTRT_PUBLIC sal_Bool rtl_convertStringToUString(rtl_uString** target, const char* source, sal_Int32 length,
                                                       rtl_TextEncoding encoding, sal_uInt32 flags);
COMPONENTRT_PUBLIC void rtl_uString2String(rtl_String** newStr, const sal_Unicode* str, sal_Int32 len,
                                           rtl_TextEncoding encoding, sal_uInt32 convertFlags);
COMPONENTRT_PUBLIC sal_Bool rtl_convertUStringToString(rtl_String** target, const sal_Unicode* source,
                                                       sal_Int32 length, rtl_TextEncoding encoding, sal_uInt32 flags);
}
