/*
 * Records offset and length pairs over a text that is kept whole, so looking at a token copies
 * nothing. Both tokenize forms lead to tokenizeInto, which stops at the first line feed;
 * tokenizeAnyOf scans by itself and does not stop there. Readers check the index, so a missing
 * token gives an empty or false result instead of an error.
 */
#include "common/StringVector.hpp"

#include <algorithm>

#include "common/Util.hpp"

StringVector::StringVector(std::string text, std::vector<StringToken> tokens)
    : _string(std::move(text))
    , _tokens(std::move(tokens))
{
}

StringVector StringVector::tokenize(std::string text, char delimiter)
{
    if (text.empty())
        return StringVector();
    std::vector<StringToken> tokens;
    // Tokens hold offsets, not pointers, so they stay valid when the text is moved afterwards.
    tokenizeInto(text.data(), text.size(), delimiter, tokens);
    return StringVector(std::move(text), std::move(tokens));
}

StringVector StringVector::tokenize(const char* data, std::size_t length, char delimiter)
{
    if (!data || length == 0 || data[0] == '\0')
        return StringVector();
    return tokenize(std::string(data, length), delimiter);
}

void StringVector::tokenizeInto(const char* data, std::size_t length, char delimiter, std::vector<StringToken>& tokens)
{
    if (!data || length == 0 || data[0] == '\0')
        return;
    if (tokens.capacity() - tokens.size() < 16)
        tokens.reserve(tokens.size() + 16);
    std::size_t start = 0;
    std::size_t i = 0;
    for (; i < length && data[i] != '\n'; ++i)
    {
        if (data[i] == delimiter)
        {
            // Neighbouring delimiters leave nothing between them: "a  b" gives (0,1) and (3,1).
            if (i > start)
                tokens.emplace_back(start, i - start);
            start = i + 1;
        }
    }
    // The last token has no delimiter after it to close it.
    if (i > start)
        tokens.emplace_back(start, i - start);
}

StringVector StringVector::tokenizeAnyOf(std::string text, std::string_view delimiters)
{
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == ' ')
        --end;
    if (end == 0 || delimiters.empty())
        return StringVector();

    std::vector<StringToken> tokens;
    std::size_t pos = 0;
    while (pos < end)
    {
        while (pos < end && text[pos] == ' ')
            ++pos;
        if (pos == end)
            break;
        std::size_t stop = text.find_first_of(delimiters, pos);
        // The search covers the full text, so it can hit a blank in the trimmed end when a blank
        // is a delimiter.
        if (stop == std::string::npos || stop > end)
            stop = end;
        std::size_t fieldEnd = stop;
        while (fieldEnd > pos && text[fieldEnd - 1] == ' ')
            --fieldEnd;
        // Split at ';', "a b ; ;c" gives (0,3) and (7,1); the blank field is dropped.
        if (fieldEnd > pos)
            tokens.emplace_back(pos, fieldEnd - pos);
        pos = stop + 1;
    }
    return StringVector(std::move(text), std::move(tokens));
}

std::string_view StringVector::view(std::size_t index) const
{
    if (index >= _tokens.size())
        return {};
    return std::string_view(_string).substr(_tokens[index]._index, _tokens[index]._length);
}

bool StringVector::equals(std::size_t index, const StringVector& other, std::size_t otherIndex) const
{
    // Without both range checks two missing tokens would compare equal, as view gives empty text
    // for each.
    return index < _tokens.size() && otherIndex < other._tokens.size() && view(index) == other.view(otherIndex);
}

bool StringVector::equals(std::size_t index, const char* text) const
{
    return index < _tokens.size() && view(index) == text;
}

bool StringVector::getKeyInteger(std::size_t index, const std::string& key, uint32_t& value) const
{
    const std::string_view token = view(index);
    // At least one character must follow the '=': for key "part", "part=7" passes and "part=" does
    // not. The size test also keeps token[key.size()] in range.
    if (token.size() <= key.size() + 1 || token.substr(0, key.size()) != key || token[key.size()] != '=')
        return false;
    std::size_t pos = key.size() + 1;
    const auto [number, status] = Util::parseUInt32(token, pos);
    if (status > Util::ParseTrailing)
        return false;
    // Stored on success only, so the caller's default survives a failure.
    value = number;
    return true;
}

bool StringVector::getNameIntegerPair(std::size_t index, std::string& name, int& value) const
{
    const std::string_view token = view(index);
    const std::size_t equal = token.find('=');
    if (equal == std::string_view::npos)
        return false;
    name = token.substr(0, equal);
    std::size_t pos = equal + 1;
    const auto [number, status] = Util::parseInt32(token, pos);
    if (status > Util::ParseTrailing)
        return false;
    value = number;
    return true;
}

std::string StringVector::join(char separator, std::size_t first, std::size_t last) const
{
    std::string out;
    if (first >= _tokens.size() || last < first)
        return out;
    // Cannot wrap, since first lies inside the list and it is therefore not empty.
    last = std::min(last, _tokens.size() - 1);
    for (std::size_t i = first; i <= last; ++i)
    {
        if (i > first)
            out += separator;
        out += view(i);
    }
    return out;
}

std::string StringVector::spanText(std::size_t first, std::size_t last) const
{
    if (first >= _tokens.size() || last < first)
        return std::string();
    const std::size_t begin = _tokens[first]._index;
    // A last index past the end takes the rest of the text, including what follows a line feed.
    // Spacing is kept: tokens 0 to 1 of "a  b c" give "a  b".
    const std::size_t end = last < _tokens.size() ? _tokens[last]._index + _tokens[last]._length : _string.size();
    return _string.substr(begin, end - begin);
}
