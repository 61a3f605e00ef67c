// Conversion of a measurement between units of one kind, rendered as suggestion lines; used by
// rule programs through the host. Pure function, any thread.
#pragma once

#include <string>
#include <string_view>

namespace tamsel
{
// Up to four renderings (0, 1, 2 decimals and unrounded), shortest first, one per line, each
// followed by the suffix; empty when the number or a unit cannot be read or the kinds differ.
std::u16string convertMeasurement(std::u16string_view number, std::u16string_view fromUnit,
                                  std::u16string_view toUnit, std::u16string_view suffix,
                                  std::u16string_view decimalSeparator, std::u16string_view thousandsSeparator,
                                  bool fractions);
} // namespace tamsel
