#pragma once
// StringVector: one protocol line kept once, with the offsets of its
// delimiter-separated tokens. A plain value, used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

/// One token of a StringVector: byte offset into its text and length.
struct StringToken
{
    uint64_t _index = 0;
    uint64_t _length = 0;

    StringToken() = default;
    StringToken(uint64_t index, uint64_t length)
        : _index(index)
        , _length(length)
    {
    }
};

class StringVector
{
public:
    StringVector() = default;
    StringVector(std::string text, std::vector<StringToken> tokens);

    /// Tokens of text up to its first line feed; the whole text is kept.
    static StringVector tokenize(std::string text, char delimiter = ' ');
    /// The same for a byte range, which is copied.
    static StringVector tokenize(const char* data, std::size_t length, char delimiter = ' ');
    /// Appends the non-empty tokens of the range, up to its first line feed.
    static void tokenizeInto(const char* data, std::size_t length, char delimiter, std::vector<StringToken>& tokens);
    /// Splits at any byte of delimiters, trimming blanks from each field.
    static StringVector tokenizeAnyOf(std::string text, std::string_view delimiters);

    std::size_t size() const { return _tokens.size(); }
    bool empty() const { return _tokens.empty(); }

    /// A copy of token index; empty past the end.
    std::string operator[](std::size_t index) const { return std::string(view(index)); }
    /// Token index in place; empty past the end.
    std::string_view view(std::size_t index) const;

    const std::string& text() const { return _string; }
    const std::vector<StringToken>& tokens() const { return _tokens; }

    bool equals(std::size_t index, const StringVector& other, std::size_t otherIndex) const;
    bool equals(std::size_t index, const char* text) const;

    template <std::size_t N> bool startsWith(std::size_t index, const char (&literal)[N]) const
    {
        constexpr std::size_t len = N - 1;
        if (index >= _tokens.size() || _tokens[index]._length < len)
            return false;
        return std::memcmp(_string.data() + _tokens[index]._index, literal, len) == 0;
    }

    /// Token index is key=digits read as an unsigned 32-bit number.
    bool getKeyInteger(std::size_t index, const std::string& key, uint32_t& value) const;
    /// Token index split at its first '='; the name is stored even when the number is not read.
    bool getNameIntegerPair(std::size_t index, std::string& name, int& value) const;

    /// Tokens first..last joined with separator.
    std::string join(char separator, std::size_t first, std::size_t last) const;
    /// The text from token first to token last, separators included.
    std::string spanText(std::size_t first, std::size_t last) const;

private:
    std::string _string;
    std::vector<StringToken> _tokens;
};
