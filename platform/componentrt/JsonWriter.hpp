// tools::JsonWriter: writes one JSON object compactly, member by member, in the order of the
// calls. Strings are escaped so that any text yields valid JSON. Owned and used by one thread.
#pragma once

#include "platform/componentrt/OUString.hpp"

#include <string>

namespace tools
{
class JsonWriter;

// Closes the array that JsonWriter::startArray opened when it goes out of scope.
class COMPONENTRT_PUBLIC ScopedJsonWriterArray
{
public:
    explicit ScopedJsonWriterArray(JsonWriter& writer) : m_writer(&writer) {}
    ~ScopedJsonWriterArray() { end(); }
    ScopedJsonWriterArray(const ScopedJsonWriterArray&) = delete;
    ScopedJsonWriterArray& operator=(const ScopedJsonWriterArray&) = delete;
    void end();

private:
    JsonWriter* m_writer;
};

class COMPONENTRT_PUBLIC JsonWriter
{
public:
    JsonWriter();

    void put(std::string_view key, std::u16string_view value);
    void put(std::string_view key, std::string_view utf8);
    void put(std::string_view key, const char* utf8) { put(key, std::string_view(utf8)); }
    void put(std::string_view key, bool value);
    // The text goes in unquoted, e.g. the digits of a number.
    void putLiteral(std::string_view key, std::string_view text);
    [[nodiscard]] ScopedJsonWriterArray startArray(std::string_view key);
    // One string element of the open array.
    void putSimpleValue(std::u16string_view value);
    // Closes the object; the writer is finished afterwards.
    rtl::OString finishAndGetAsOString();

private:
    friend class ScopedJsonWriterArray;
    void endNode(char bracket);
    void writeKey(std::string_view key);
    void separate();

    std::string m_text;
    bool m_needComma = false;
};
} // namespace tools
