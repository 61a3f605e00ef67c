#pragma once
// Clipboard content as the stand-in core keeps it (per view, and office-wide
// for the last copy), and the one way of answering a request for it.

#include <string>
#include <vector>

struct ClipboardEntry
{
    std::string mimeType;
    std::string content;
};

namespace Clipboard
{
constexpr const char* PlainText = "text/plain;charset=utf-8";

/// The entries that a copy of this text produces: plain text and HTML.
std::vector<ClipboardEntry> fromText(const std::string& text);
/// The plain text of the entries, empty when there is none.
std::string text(const std::vector<ClipboardEntry>& entries);
/// Answers a request: every entry for null mimeTypes, else one entry per
/// requested type (empty when not held). False when nothing is held.
bool fill(const std::vector<ClipboardEntry>& entries, const char** mimeTypes, std::vector<std::string>& outMimeTypes,
          std::vector<std::vector<char>>& outContents);
} // namespace Clipboard
