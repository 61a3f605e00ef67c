/*
 * Converts between clipboard entries and their record form in a stream. Reading takes two header
 * lines, then exactly the announced number of bytes, so content may itself contain line feeds.
 * Entries are appended only once complete, which keeps both vectors equally long.
 */
#include "kit/ClipboardData.hpp"

#include <algorithm>
#include <cstdlib>
#include <istream>
#include <stdexcept>

#include "common/Util.hpp"

namespace
{
/// Reads exactly length bytes into content. Grows with what the stream holds,
/// so a length line that names far more than the file has costs no memory.
bool readExactly(std::istream& stream, long long length, std::string& content)
{
    constexpr long long Chunk = 64 * 1024;
    while (length > 0)
    {
        // A length of 150000 is read in steps of 65536, 65536 and 18928 bytes.
        const std::size_t step = static_cast<std::size_t>(std::min(length, Chunk));
        const std::size_t had = content.size();
        content.resize(had + step);
        stream.read(content.data() + had, static_cast<std::streamsize>(step));
        if (static_cast<std::size_t>(stream.gcount()) != step)
            return false;
        length -= static_cast<long long>(step);
    }
    return true;
}
} // namespace

bool ClipboardData::read(std::istream& stream)
{
    while (!stream.eof() && !stream.fail())
    {
        std::string mimeType;
        std::string lengthLine;
        std::getline(stream, mimeType);
        std::getline(stream, lengthLine);
        // Also met after the last record, where getline fails and the loop condition then ends the
        // reading with true.
        if (mimeType.empty() || lengthLine.empty() || stream.fail())
            continue;

        // Hexadecimal, so "1f" means 31 bytes; text without a leading number counts as 0.
        const long long length = std::strtoll(lengthLine.c_str(), nullptr, 16);
        if (length < 0)
            throw std::length_error("clipboard record of negative length " + lengthLine);

        std::string content;
        if (!readExactly(stream, length, content))
            return false;

        // Consumes the line feed behind the content, so the next record starts at its mime type.
        std::string rest;
        std::getline(stream, rest);
        mimeTypes.push_back(std::move(mimeType));
        contents.push_back(std::move(content));
    }
    return true;
}

// Five bytes "hello" as text/plain become the lines "text/plain", "5" and "hello".
std::string ClipboardData::record(const std::string& mimeType, const char* data, std::size_t size)
{
    std::string out = mimeType;
    out += '\n';
    out += Util::toHexPadded(size, 1, '0');
    out += '\n';
    out.append(data, size);
    out += '\n';
    return out;
}
