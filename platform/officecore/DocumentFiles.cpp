/*
 * Turns URLs into local paths, sorts files by extension, checks UTF-8, reads and writes whole
 * files and assembles a small PDF by hand. The functions keep no state between calls; a failure
 * comes back as an empty string, or as false with an error text. For a PDF, pageStreams splits the
 * text into pages and escapes each line through pdfText, then makePdf numbers the objects and
 * records their byte offsets for the cross-reference table.
 */
#include "platform/officecore/DocumentFiles.hpp"
#include "platform/files/RegularFile.hpp"
#include "platform/files/UserFileWriter.hpp"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

namespace DocumentFiles
{
std::string pathFromUrl(const std::string& url)
{
    // rfind from position 0 can match only at the start, so this is a case-sensitive prefix test.
    if (url.rfind("file:", 0) == 0)
    {
        try
        {
            return Poco::URI(url).getPath();
        }
        catch (const Poco::Exception&)
        {
            // A malformed URL gives the same empty result as an unsupported one, so callers need a
            // single check.
            return std::string();
        }
    }
    return !url.empty() && url[0] == '/' ? url : std::string();
}

std::string extension(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder name: "/a.b/c" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string();
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// Expects the lower-case form that extension() returns, as the comparison is exact.
int typeFromExtension(const std::string& ext)
{
    static const char* const spreadsheets[] = { "ods", "ots", "xlsx", "xls", "csv", "fods" };
    static const char* const presentations[] = { "odp", "otp", "pptx", "ppt", "fodp" };
    static const char* const drawings[] = { "odg", "otg", "fodg", "vsdx" };
    auto in = [&ext](const auto& list) { return std::find(std::begin(list), std::end(list), ext) != std::end(list); };
    if (in(spreadsheets))
        return 1;
    if (in(presentations))
        return 2;
    if (in(drawings))
        return 3;
    return 0;
}

std::string defaultExtension(int type)
{
    switch (type)
    {
        case 1:
            return "ods";
        case 2:
            return "odp";
        case 3:
            return "odg";
        default:
            return "odt";
    }
}

bool isUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        const unsigned char c = text[i];
        // The lead byte's top bits give the sequence length; a stray continuation byte (10xxxxxx)
        // gets 0 and is refused.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length check keeps the loop below inside the text. Lead bytes 0xC0 and 0xC1 could
        // only encode values below 0x80, which need one byte.
        if (length == 0 || i + length > text.size() || (length == 2 && c < 0xC2))
            return false;
        // The mask keeps the lead byte's payload bits. For E2 82 AC it leaves 2, and the loop
        // makes that 0x82 and then 0x20AC.
        unsigned value = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
        {
            const unsigned char next = text[i + k];
            if ((next & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (next & 0x3F);
        }
        const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
        if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

bool readFile(const std::string& path, std::string& content, std::string& error)
{
    Platform::RegularFile file(path);
    std::string read;
    if (!file.readAll(read))
    {
        error = file.error();
        return false;
    }
    // Assigned only on success, so the caller's content survives a failed read.
    content = std::move(read);
    return true;
}

bool writeFile(const std::string& path, std::string_view content, std::string& error, int refusal)
{
    Platform::UserFileWriter writer(path);
    writer.refuseFinalWrite(refusal);
    if (writer.write(content))
        return true;
    error = "Cannot write '" + path + "': " + writer.error();
    return false;
}

namespace
{
std::string pdfText(std::string_view line)
{
    std::string out;
    for (unsigned char c : line)
    {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return out;
}

std::vector<std::string> pageStreams(const std::string& text)
{
    // Starts with one page, so that empty text still gives a PDF with a page.
    std::vector<std::string> pages(1);
    std::istringstream lines(text);
    std::string line;
    int row = 0;
    while (std::getline(lines, line))
    {
        if (line == "\f")
        {
            pages.emplace_back();
            row = 0;
            continue;
        }
        // Baselines start at 770 on the 792-point page and go down 14 a row: row 3 sits at 728.
        pages.back() += "BT /F1 10 Tf 72 " + std::to_string(770 - 14 * row) + " Td (" + pdfText(line) + ") Tj ET\n";
        ++row;
    }
    return pages;
}
} // namespace

std::string makePdf(const std::string& text)
{
    const std::vector<std::string> streams = pageStreams(text);
    const std::size_t pageCount = streams.size();
    std::vector<std::string> objects;
    std::string kids;
    // Objects 1 to 3 are the catalog, page tree and font. Page i is object 4 + 2i and its content
    // 5 + 2i, so the second page is 6 and 7; the pushes below must keep that order.
    for (std::size_t i = 0; i < pageCount; ++i)
        kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(pageCount) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (std::size_t i = 0; i < pageCount; ++i)
    {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                          "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(streams[i].size()) + " >>\nstream\n" + streams[i] +
                          "endstream");
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i)
    {
        // Taken before the object is appended: the table needs the position of its first byte.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // One more than the objects, because entry 0 heads the free list.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets)
    {
        char entry[24];
        // An entry must be exactly 20 bytes, hence the zero padding and the blank before the
        // newline.
        std::snprintf(entry, sizeof(entry), "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}
} // namespace DocumentFiles
