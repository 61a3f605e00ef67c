/*
 * Draws 32-bit numbers from a per-thread random device and cuts them into bytes, which the
 * hexadecimal and file name makers then turn into text.
 */
#include "common/Rng.hpp"
#include "common/Util.hpp"

#include <random>
#include <sstream>


namespace
{
std::random_device& randomSource()
{
    // Opening the source is not free; each thread keeps its own.
    thread_local std::random_device device;
    return device;
}

} // namespace

std::vector<char> Util::rng::getBytes(std::size_t n)
{
    std::vector<char> bytes(n);
    uint32_t draw = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
        // One draw serves four bytes, lowest first, so n = 5 takes two draws.
        if (i % 4 == 0)
            draw = static_cast<uint32_t>(randomSource()());
        bytes[i] = static_cast<char>(draw >> (8 * (i % 4)));
    }
    return bytes;
}

std::string Util::rng::getHexString(std::size_t n)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * n);
    for (char byte : getBytes(n))
    {
        const auto value = static_cast<unsigned char>(byte);
        text += digits[value >> 4];
        text += digits[value & 0xF];
    }
    text.resize(n);
    return text;
}

std::string Util::rng::getFilename(std::size_t n)
{
    // Base64 of 2n bytes has at least 2n characters, so the first resize only cuts; the surplus
    // over n makes up for the characters erased below.
    const std::vector<char> bytes = getBytes(2 * n);
    std::string name = Util::base64Encode(bytes.data(), bytes.size());
    name.resize(2 * n);
    std::erase_if(name, [](char c) { return c == '+' || c == '/' || c == ' '; });
    if (name.size() > n)
        name.resize(n);
    return name;
}
