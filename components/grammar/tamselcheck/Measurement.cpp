/*
 * Turns a measurement written as text into the same quantity in another unit, rendered at several
 * precisions, one per line. The number is first brought to a plain form with a point and an ASCII
 * minus, then read as a sum of products, scaled through a constant table of units and written back
 * with the caller's separators. A number that can't be read, an unknown unit or two units of
 * different kinds give an empty text. No state is kept between calls.
 */
#include "components/grammar/tamselcheck/Measurement.hpp"

#include "components/grammar/tamselcheck/TextSearch.hpp"

#include "platform/componentrt/OUString.hpp"
#include "platform/componentrt/RtlMath.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace tamsel
{
namespace
{
// A quantity in the base unit of its kind is multiplied by factor and divided by ten to the power
// to reach this unit: for km/h, 3600 and 3 make 1 m/s into 3.6.
struct Unit
{
    std::u16string_view name;
    double factor; // units of this kind in one base unit
    // Added in kelvins before factor applies, and read for kind 't' alone: boiling water in F is
    // (373.15 - 255.3722) * 1.8 = 212.
    double offset;
    char kind;
    int power;
};

constexpr Unit Units[] = {
    {u"g", 1, 0, 'm', 0},
    {u"kg", 1, 0, 'm', 3},
    {u"lbm", 0.00220462291469134, 0, 'm', 0},
    {u"m", 1, 0, 'l', 0},
    {u"mm", 1, 0, 'l', -3},
    {u"cm", 1, 0, 'l', -2},
    {u"km", 1, 0, 'l', 3},
    {u"mi", 0.0006213711922373339, 0, 'l', 0},
    {u"in", 39.37007874015748, 0, 'l', 0},
    {u"ft", 3.2808398950131235, 0, 'l', 0},
    {u"yd", 1.0936132983377078, 0, 'l', 0},
    {u"l", 1, 0, 'v', 0},
    {u"dl", 1, 0, 'v', -1},
    {u"pt", 2.113376418865187, 0, 'v', 0},
    {u"uk_pt", 1.7597539863927023, 0, 'v', 0},
    {u"gal", 0.26417205235814845, 0, 'v', 0},
    {u"uk_gal", 0.2199692482990878, 0, 'v', 0},
    {u"m/s", 1, 0, 's', 0},
    {u"m/h", 3600, 0, 's', 0},
    {u"km/h", 3600, 0, 's', 3},
    {u"mph", 2.2369362920544025, 0, 's', 0},
    {u"K", 1, 0, 't', 0},
    {u"C", 1, -273.15, 't', 0},
    {u"F", 1.8, -255.3722222222222, 't', 0},
};

const Unit* findUnit(std::u16string_view name)
{
    for (const Unit& unit : Units)
        if (unit.name == name)
            return &unit;
    return nullptr;
}

// Left to right without overlap, into a new text: replacing in place moves the rest of the text at
// every occurrence, which a long number made of separators turns into quadratic time.
void replaceAll(std::u16string& text, std::u16string_view from, std::u16string_view to)
{
    // A match of no length would leave copied where it is, so the loop could not advance.
    if (from.empty())
        return;
    std::u16string replaced;
    std::size_t copied = 0;
    for (std::size_t at = findText(text, from); at != std::u16string::npos; at = findText(text, from, copied))
    {
        replaced.append(text, copied, at - copied).append(to);
        copied = at + from.size();
    }
    replaced.append(text, copied, std::u16string::npos);
    text = std::move(replaced);
}

std::u16string normalise(std::u16string_view number, std::u16string_view fromUnit, std::u16string_view decimal,
                         std::u16string_view thousands, bool fractions)
{
    std::u16string text(number);
    if (fractions && (fromUnit == u"ft" || fromUnit == u"in" || fromUnit == u"mi"))
    {
        // The spaced forms go before the bare sign, so that "5 ½" becomes "5.5" and keeps no space
        // before the point.
        replaceAll(text, u" 1/2", u".5");
        replaceAll(text, u" \u00BD", u".5");
        replaceAll(text, u"\u00BD", u".5");
    }
    // Thousands separators must go before the decimal one becomes a point: with "." and ",",
    // "1.234,5" turns into "1234,5" and then "1234.5". In the other order the new point would be
    // removed too.
    replaceAll(text, thousands, u"");
    replaceAll(text, decimal, u".");
    replaceAll(text, u"\u2212", u"-");
    return text;
}

// A sum of products such as "2*3+4"; nothing when the text is not one.
std::optional<double> readSum(std::u16string_view text)
{
    if (text.empty())
        return std::nullopt;
    // total holds the finished terms and product the term being read. For "2*3+4", product grows
    // from 2 to 6, the plus moves 6 into total, and 4 makes value 10.
    double total = 0, product = 1, value = 0;
    const sal_Unicode* position = text.data();
    const sal_Unicode* end = text.data() + text.size();
    while (true)
    {
        rtl_math_ConversionStatus status = rtl_math_ConversionStatus_Ok;
        const sal_Unicode* parsedEnd = position;
        const double number = rtl_math_uStringToDouble(position, end, '.', 0, &status, &parsedEnd);
        if (status != rtl_math_ConversionStatus_Ok || parsedEnd == position)
            return std::nullopt;
        product *= number;
        value = total + product;
        position = parsedEnd;
        if (position == end)
            return value;
        const sal_Unicode op = *position++;
        if (op == '+')
        {
            total = value;
            product = 1;
            // A plus at the very end is accepted, so "5+" reads as 5.
            if (position == end)
                return value;
        }
        else if (op != '*')
            return std::nullopt;
    }
}

// Both units must be of one kind, which the caller checks. Temperatures go through kelvin because
// their zero points differ; other kinds need one ratio and one shift of powers, so 5 km in m is 5
// * 1 / 1 shifted by 3 - 0, or 5000.
double convert(double value, const Unit& from, const Unit& to)
{
    if (from.kind == 't')
        return rtl_math_pow10Exp(
            (rtl_math_pow10Exp(value, from.power) / from.factor - from.offset + to.offset) * to.factor, -to.power);
    return rtl_math_pow10Exp(value * to.factor / from.factor, from.power - to.power);
}

std::u16string format(double value, rtl_math_StringFormat style, sal_Int32 decimals)
{
    rtl_uString* text = nullptr;
    rtl_math_doubleToUString(&text, nullptr, 0, value, style, decimals, '.', nullptr, 0, true);
    // The characters are copied out before the release, which gives up this function's hold on the
    // buffer.
    std::u16string result(text->buffer, static_cast<std::size_t>(text->length));
    rtl_uString_release(text);
    return result;
}

// The value 8.04672 gives "8", "8.0", "8.05" and "8.04672"; a whole 5 gives just "5" and "5.0", as
// repeats are dropped.
std::vector<std::u16string> renderings(double value)
{
    std::vector<std::u16string> texts{format(rtl_math_round(value, 0, rtl_math_RoundingMode_Corrected),
                                             rtl_math_StringFormat_F, 0)};
    const double variants[] = {rtl_math_round(value, 1, rtl_math_RoundingMode_Corrected),
                               rtl_math_round(value, 2, rtl_math_RoundingMode_Corrected), value};
    for (double variant : variants)
    {
        std::u16string text = format(variant, rtl_math_StringFormat_Automatic, rtl_math_DecimalPlaces_Max);
        if (text.find_first_of(u".eE") == std::u16string::npos)
            text += u".0";
        texts.push_back(std::move(text));
    }
    std::vector<std::u16string> unique;
    for (auto& text : texts)
        if (std::find(unique.begin(), unique.end(), text) == unique.end())
            unique.push_back(std::move(text));
    // Shortest first; stable, so texts of equal length stay in order of precision, as "10.0"
    // before "9.96" for 9.96.
    std::stable_sort(unique.begin(), unique.end(),
                     [](const std::u16string& a, const std::u16string& b) { return a.size() < b.size(); });
    return unique;
}
} // namespace

std::u16string convertMeasurement(std::u16string_view number, std::u16string_view fromUnit,
                                  std::u16string_view toUnit, std::u16string_view suffix,
                                  std::u16string_view decimalSeparator, std::u16string_view thousandsSeparator,
                                  bool fractions)
{
    const auto value = readSum(normalise(number, fromUnit, decimalSeparator, thousandsSeparator, fractions));
    const Unit* from = findUnit(fromUnit);
    const Unit* to = findUnit(toUnit);
    if (!value || !from || !to || from->kind != to->kind)
        return {};
    // Separators change inside the numbers only, so every line carries the suffix unchanged.
    std::u16string joined;
    const auto texts = renderings(convert(*value, *from, *to));
    for (std::size_t i = 0; i < texts.size(); ++i)
    {
        std::u16string text = texts[i];
        replaceAll(text, u".", decimalSeparator);
        replaceAll(text, u"-", u"\u2212");
        joined += text;
        joined += suffix;
        // No line feed follows the last line, so splitting the result yields no empty piece at the
        // end.
        if (i + 1 < texts.size())
            joined += u'\n';
    }
    return joined;
}
} // namespace tamsel
