/*
 * Writes doubles as UTF-16 text, reads them back and rounds them to decimal places. Writing first
 * makes plain text with a '.', then trims zeros, then puts in the caller's separators, and last
 * inserts the result into the caller's string. Reading collects a plain number without group
 * separators and hands it to strtod. Both ways count on the C library using '.' as its decimal
 * point, so the numeric locale must be one that does.
 */
#include "platform/componentrt/RtlMath.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// Gives the fewest digits that read back as the same double. The longest fixed forms, near the
// largest and smallest doubles, take under 350 characters, so the buffer holds them.
std::string shortest(double value, std::chars_format format)
{
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
    return std::string(buffer, result.ptr);
}

std::string withPrecision(double value, char conversion, int decimals)
{
    char buffer[400];
    // The '*' takes the number of decimals from the arguments; conversion 'f' makes the format
    // "%.*f".
    char spec[] = {'%', '.', '*', conversion, 0};
    int length = std::snprintf(buffer, sizeof buffer, spec, decimals, value);
    return std::string(buffer, static_cast<std::size_t>(length > 0 ? length : 0));
}

std::string format(double value, rtl_math_StringFormat kind, sal_Int32 decimals)
{
    const bool max = decimals >= rtl_math_DecimalPlaces_Max;
    // Negative counts become 0. The 17 serves the G form, where that many significant digits are
    // enough to tell any two doubles apart.
    const int places = max ? 17 : static_cast<int>(std::max<sal_Int32>(decimals, 0));
    double magnitude = std::fabs(value);
    // Zero and magnitudes from 1e-5 up to but not including 1e15 are written out, the rest with an
    // exponent: 123456 takes F, 1e15 takes E.
    if (kind == rtl_math_StringFormat_Automatic)
        kind = value == 0 || (magnitude >= 1e-5 && magnitude < 1e15) ? rtl_math_StringFormat_F
                                                                      : rtl_math_StringFormat_E;
    switch (kind)
    {
        case rtl_math_StringFormat_F: return max ? shortest(value, std::chars_format::fixed) : withPrecision(value, 'f', places);
        case rtl_math_StringFormat_E: return max ? shortest(value, std::chars_format::scientific) : withPrecision(value, 'E', places);
        default: return withPrecision(value, 'G', max ? 17 : places);
    }
}

// Drops the zeros at the end of the decimals, and the point when nothing is left after it.
void eraseTrailingZeros(std::string& text)
{
    std::size_t point = text.find('.');
    if (point == std::string::npos)
        return;
    // The exponent is set aside so that its own zeros survive: "1.500E+10" becomes "1.5E+10", and
    // "2.000" becomes "2".
    std::size_t exponent = text.find_first_of("eE", point);
    std::string tail = exponent == std::string::npos ? std::string() : text.substr(exponent);
    std::string head = text.substr(0, exponent);
    // Stops at the point at the latest, so head cannot run empty.
    while (head.back() == '0')
        head.pop_back();
    if (head.back() == '.')
        head.pop_back();
    text = head + tail;
}

std::u16string localise(const std::string& text, sal_Unicode decSeparator, const sal_Int32* groups,
                        sal_Unicode groupSeparator)
{
    std::size_t start = text[0] == '-' ? 1 : 0;
    // For "NaN" or "-INF" this equals start, so no group separator gets in.
    std::size_t integerEnd = text.find_first_not_of("0123456789", start);
    if (integerEnd == std::string::npos)
        integerEnd = text.size();
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // Counts the integer digits from here to the point. Only groups[0] is used, repeated: with
        // 3, "-1234567" becomes "-1,234,567". The test i > start keeps a separator from following
        // the sign in "-123,456". Past integerEnd the subtraction wraps, but the range test comes
        // before the modulo.
        std::size_t fromEnd = integerEnd - i;
        if (groupSeparator && groups && groups[0] > 0 && i > start && i < integerEnd
            && fromEnd % static_cast<std::size_t>(groups[0]) == 0)
            out.push_back(groupSeparator);
        out.push_back(text[i] == '.' ? decSeparator : static_cast<char16_t>(text[i]));
    }
    // std::to_chars writes a small 'e' where the printf path writes 'E'; this makes both alike.
    for (char16_t& c : out)
        if (c == u'e')
            c = u'E';
    return out;
}

bool isDigit(sal_Unicode c) { return c >= u'0' && c <= u'9'; }

// The mode decides only exact halves. For -2.5 the floor is -3: half down gives -2, half even sees
// that -3 is odd and gives -2, and the default gives -3.
double roundHalf(double x, rtl_math_RoundingMode mode)
{
    double floor = std::floor(x);
    double fraction = x - floor;
    if (fraction != 0.5)
        return std::round(x);
    switch (mode)
    {
        case rtl_math_RoundingMode_HalfDown: return x < 0 ? floor + 1 : floor; // towards zero
        case rtl_math_RoundingMode_HalfEven: return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
        default: return x < 0 ? floor : floor + 1; // half up: away from zero
    }
}
} // namespace

extern "C" {

void rtl_math_doubleToUString(rtl_uString** result, sal_Int32*, sal_Int32 resultInsertAt, double value,
                              rtl_math_StringFormat kind, sal_Int32 decPlaces, sal_Unicode decSeparator,
                              const sal_Int32* groups, sal_Unicode groupSeparator, sal_Bool eraseTrailingDecZeros)
{
    std::string text;
    if (std::isnan(value))
        text = "NaN";
    else if (std::isinf(value))
        text = value < 0 ? "-INF" : "INF";
    else
    {
        text = format(value, kind, decPlaces);
        if (eraseTrailingDecZeros)
            eraseTrailingZeros(text);
        // A small negative can round to this, such as -0.4 with no decimals. With zeros kept,
        // "-0.00" is not matched and keeps its sign.
        if (text == "-0")
            text = "0";
    }
    std::u16string written = localise(text, decSeparator, groups, groupSeparator);
    std::u16string whole;
    // The present text is copied out first, because the call at the end replaces *result; a null
    // *result counts as empty.
    if (*result)
        whole.assign((*result)->buffer, static_cast<std::size_t>((*result)->length));
    // A negative position inserts at the front, one past the end appends.
    std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(std::max(resultInsertAt, 0)), whole.size());
    whole.insert(at, written);
    rtl_uString_newFromStr_WithLength(result, whole.data(), static_cast<sal_Int32>(whole.size()));
}

double rtl_math_uStringToDouble(const sal_Unicode* begin, const sal_Unicode* end, sal_Unicode decSeparator,
                                sal_Unicode groupSeparator, rtl_math_ConversionStatus* status,
                                const sal_Unicode** parsedEnd)
{
    const sal_Unicode* p = begin;
    while (p < end && (*p == u' ' || *p == u'\t'))
        ++p;
    std::string number;
    if (p < end && (*p == u'-' || *p == u'+'))
        number.push_back(static_cast<char>(*p++));
    bool digits = false;
    for (; p < end; ++p)
    {
        // A group separator is skipped only between two digits, and group sizes are not checked:
        // with ',' both "1,234" and "1,23,4" read as 1234, while "1,,2" stops after the 1.
        if (isDigit(*p))
            number.push_back(static_cast<char>(*p)), digits = true;
        else if (groupSeparator && *p == groupSeparator && digits && p + 1 < end && isDigit(p[1]))
            continue;
        else
            break;
    }
    // Needs a digit on at least one side: "5." and ".5" are numbers, a lone separator is not.
    if (p < end && *p == decSeparator && (digits || (p + 1 < end && isDigit(p[1]))))
    {
        number.push_back('.');
        for (++p; p < end && isDigit(*p); ++p)
            number.push_back(static_cast<char>(*p)), digits = true;
    }
    if (digits && p < end && (*p == u'e' || *p == u'E'))
    {
        // Looks ahead with a second pointer, and p moves only once a digit is found. In "12em" the
        // number is 12 and parsing ends at the 'e'.
        const sal_Unicode* e = p + 1;
        std::string exponent = "e";
        if (e < end && (*e == u'-' || *e == u'+'))
            exponent.push_back(static_cast<char>(*e++));
        if (e < end && isDigit(*e))
        {
            for (; e < end && isDigit(*e); ++e)
                exponent.push_back(static_cast<char>(*e));
            number += exponent;
            p = e;
        }
    }
    if (status)
        *status = rtl_math_ConversionStatus_Ok;
    // The status stays Ok here; a caller recognises missing input by parsedEnd being equal to
    // begin, even if blanks or a sign were passed over.
    if (!digits)
    {
        if (parsedEnd)
            *parsedEnd = begin;
        return 0.0;
    }
    if (parsedEnd)
        *parsedEnd = p;
    double value = std::strtod(number.c_str(), nullptr);
    // Overflow still returns the infinity, with its sign; a value too small for a double ends near
    // or at zero with status Ok.
    if (std::isinf(value) && status)
        *status = rtl_math_ConversionStatus_OutOfRange;
    return value;
}

// Scales, rounds to a whole number and scales back. Negative decimals round left of the point:
// 1234 with -2 becomes 12.34, then 12, then 1200.
double rtl_math_round(double value, int decimals, rtl_math_RoundingMode mode)
{
    // Such values come back unchanged, a negative zero included. The limit of 300 keeps the power
    // of ten finite and above zero.
    if (!std::isfinite(value) || value == 0 || decimals > 300 || decimals < -300)
        return value;
    double factor = std::pow(10.0, decimals);
    double x = value * factor;
    if (!std::isfinite(x) || std::fabs(x) >= 4503599627370496.0) // 2^52: no fraction left
        return value;
    // Going through 15 significant digits removes the error of the multiplication: 1.005 * 100
    // gives 100.49999999999999, which becomes 100.5 and then 101, so the result is 1.01.
    if (mode == rtl_math_RoundingMode_Corrected)
        x = std::strtod(withPrecision(x, 'g', 15).c_str(), nullptr);
    double rounded = 0;
    switch (mode)
    {
        case rtl_math_RoundingMode_Down: rounded = std::trunc(x); break;
        // Up means away from zero and Down towards it, while Floor and Ceiling go by the number
        // line: -1.2 gives -2 for Up and -1 for Ceiling.
        case rtl_math_RoundingMode_Up: rounded = x < 0 ? std::floor(x) : std::ceil(x); break;
        case rtl_math_RoundingMode_Floor: rounded = std::floor(x); break;
        case rtl_math_RoundingMode_Ceiling: rounded = std::ceil(x); break;
        default: rounded = roundHalf(x, mode); break;
    }
    return rounded / factor;
}

double rtl_math_pow10Exp(double value, int exponent)
{
    // Divides for negative exponents because 10 is exact as a double and 0.1 is not: 3 / 10 gives
    // 0.3, but 3 * 0.1 gives 0.30000000000000004.
    return exponent < 0 ? value / std::pow(10.0, -exponent) : value * std::pow(10.0, exponent);
}
}
