#pragma once
// ClipboardData: the entries of a multi-format clipboard record file, as the
// "setclipboard" handler reads it (and "getclipboard" writes it): per entry a
// mime type line, a hexadecimal length line, the bytes and a line feed. A
// plain value; owned by whoever reads, on one thread.

#include <iosfwd>
#include <string>
#include <vector>

struct ClipboardData
{
    /// Entry i of both vectors belongs together.
    std::vector<std::string> mimeTypes;
    std::vector<std::string> contents;

    /// Appends every record of stream; false when a record's content is cut
    /// short (the records before it stay). Throws std::length_error for a
    /// negative length.
    bool read(std::istream& stream);

    /// The record form of one entry.
    static std::string record(const std::string& mimeType, const char* data, std::size_t size);
};
