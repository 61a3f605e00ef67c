/*
 * Builds clipboard entries from plain text and answers requests for them by MIME type. A copy goes
 * through fromText, which stores the text as it is and as an escaped HTML page; fill later turns
 * the entries into two parallel vectors, where index i of each describes the same item. No state
 * is kept here, as the caller owns the entries.
 */
#include "platform/officecore/Clipboard.hpp"

namespace
{
// Quotes stay as they are, because the result is placed between tags and not in an attribute: a<b
// becomes a&lt;b. UTF-8 multi-byte characters pass through, as their bytes never equal these ASCII
// ones.
std::string escapeHtml(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        switch (c)
        {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            default:
                out += c;
        }
    }
    return out;
}
} // namespace

namespace Clipboard
{
std::vector<ClipboardEntry> fromText(const std::string& text)
{
    return { { PlainText, text },
             { "text/html", "<!DOCTYPE html>\n<html><body><pre>" + escapeHtml(text) + "</pre></body></html>" } };
}

std::string text(const std::vector<ClipboardEntry>& entries)
{
    for (const ClipboardEntry& entry : entries)
        if (entry.mimeType == PlainText || entry.mimeType == "text/plain")
            return entry.content;
    return std::string();
}

bool fill(const std::vector<ClipboardEntry>& entries, const char** mimeTypes, std::vector<std::string>& outMimeTypes,
          std::vector<std::vector<char>>& outContents)
{
    // Cleared before the empty check, so a false return leaves no earlier results behind.
    outMimeTypes.clear();
    outContents.clear();
    if (entries.empty())
        return false;
    auto add = [&](const std::string& mimeType, const std::string& content)
    {
        outMimeTypes.push_back(mimeType);
        outContents.emplace_back(content.begin(), content.end());
    };
    if (mimeTypes == nullptr)
    {
        for (const ClipboardEntry& entry : entries)
            add(entry.mimeType, entry.content);
        return true;
    }
    // The requested list ends with a null pointer. Results follow its order, and if several
    // entries share a type, the last one wins.
    for (const char** type = mimeTypes; *type != nullptr; ++type)
    {
        std::string content;
        for (const ClipboardEntry& entry : entries)
            if (entry.mimeType == *type)
                content = entry.content;
        add(*type, content);
    }
    return true;
}
} // namespace Clipboard
