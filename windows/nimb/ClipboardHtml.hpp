#pragma once
// The HTML clipboard format: wraps the office core's HTML in the byte-offset header
// that other programs read, and takes the copied fragment back out of such data.
// Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

/// An offset as the header writes it: at least ten decimal digits, zero-padded.
std::string formatHtmlOffset(std::size_t offset);

/// The five header lines for the four offsets.
std::string makeClipboardHtmlHeader(std::size_t startHtml, std::size_t endHtml, std::size_t startFragment,
                                    std::size_t endFragment);

/// The whole clipboard data: header, then the HTML with the body element marked as the fragment.
std::string makeClipboardHtml(std::string_view html);

/// The marked fragment of clipboard data (read up to its first NUL); empty when the
/// header gives no usable fragment.
std::string readClipboardHtmlFragment(std::string_view data);
