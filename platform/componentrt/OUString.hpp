// rtl::OUString and rtl::OString: value classes over the runtime's reference-counted strings.
// Copies share the string; every operation that changes text makes a new one.
#pragma once

#include "platform/componentrt/RtlString.hpp"

#include <concepts>
#include <functional>
#include <string>
#include <string_view>

namespace rtl
{
// Declared early because OUString::toUtf8 names it as its return type; a declaration is enough for
// that.
class OString;

class COMPONENTRT_PUBLIC OUString
{
public:
    OUString() { rtl_uString_new(&m_pData); }
    OUString(const OUString& other) : m_pData(other.m_pData) { rtl_uString_acquire(m_pData); }
    // The slot is set to null first, since its string now belongs to this object and
    // rtl_uString_new would release whatever it still held. The moved-from object ends up as a
    // valid empty string.
    OUString(OUString&& other) noexcept : m_pData(other.m_pData) { other.m_pData = nullptr; rtl_uString_new(&other.m_pData); }
    // Adds a reference of its own; the caller keeps, and still has to release, the one it had.
    explicit OUString(rtl_uString* str) : m_pData(str) { rtl_uString_acquire(m_pData); }
    OUString(const sal_Unicode* value, sal_Int32 length) { rtl_uString_newFromStr_WithLength(&m_pData, value, length); }
    // Reads up to the terminating zero, so the pointer must not be null and text after an embedded
    // zero is lost. The length overload keeps such text.
    OUString(const sal_Unicode* value) : OUString(std::u16string_view(value)) {}
    OUString(std::u16string_view value)
    {
        rtl_uString_newFromStr_WithLength(&m_pData, value.data(), static_cast<sal_Int32>(value.size()));
    }
    OUString(const std::u16string& value) : OUString(std::u16string_view(value)) {}
    // ASCII literals only.
    template <std::size_t N> OUString(const char (&literal)[N])
    {
        // N counts the terminating zero: "abc" has N = 4 and gives length 3. The length comes from
        // the array alone, so a partly filled char buffer would be taken with its unused tail.
        rtl_uString_newFromLiteral(&m_pData, literal, static_cast<sal_Int32>(N - 1), 0);
    }
    ~OUString() { rtl_uString_release(m_pData); }

    OUString& operator=(const OUString& other)
    {
        rtl_uString_assign(&m_pData, other.m_pData);
        return *this;
    }
    // The swap hands the old string to the other object, which releases it when it is destroyed.
    // Both objects stay valid and nothing is allocated.
    OUString& operator=(OUString&& other) noexcept
    {
        std::swap(m_pData, other.m_pData);
        return *this;
    }
    OUString& operator+=(std::u16string_view text);

    static OUString createFromAscii(std::string_view ascii);
    static OUString fromUtf8(std::string_view utf8);
    static OUString number(sal_Int64 value);

    sal_Int32 getLength() const { return m_pData->length; }
    bool isEmpty() const { return m_pData->length == 0; }
    // Valid only while this object keeps its string; assigning to it or destroying it may free the
    // buffer.
    const sal_Unicode* getStr() const { return m_pData->buffer; }
    rtl_uString* handle() const { return m_pData; }
    // Not range-checked; the caller keeps the index within the string.
    sal_Unicode operator[](sal_Int32 index) const { return m_pData->buffer[index]; }
    // Lets a string be passed wherever a view is taken, without a copy. The view owns nothing, so
    // it must not outlive the string, which matters most with temporaries.
    operator std::u16string_view() const { return {m_pData->buffer, static_cast<std::size_t>(m_pData->length)}; }
    std::u16string_view view() const { return *this; }

    sal_Int32 indexOf(std::u16string_view text, sal_Int32 fromIndex = 0) const;
    sal_Int32 lastIndexOf(std::u16string_view text) const;
    bool startsWith(std::u16string_view text) const { return view().starts_with(text); }
    bool endsWith(std::u16string_view text) const { return view().ends_with(text); }
    bool equalsIgnoreAsciiCase(std::u16string_view text) const;
    // A start equal to the length gives an empty string. A larger or negative one makes substr
    // throw std::out_of_range, as a negative value turns into a huge unsigned one.
    OUString copy(sal_Int32 beginIndex) const { return OUString(view().substr(static_cast<std::size_t>(beginIndex))); }
    // The count is cut to what is left: copy(2, 10) of "hello" gives "llo". A negative count
    // becomes huge and so takes everything up to the end.
    OUString copy(sal_Int32 beginIndex, sal_Int32 count) const
    {
        return OUString(view().substr(static_cast<std::size_t>(beginIndex), static_cast<std::size_t>(count)));
    }
    OUString replaceAll(std::u16string_view from, std::u16string_view to, sal_Int32 fromIndex = 0) const;
    OUString trim() const;
    OUString toAsciiLowerCase() const;
    // Only the buffer is passed, not the length, so parsing relies on the terminating zero.
    sal_Int32 toInt32(sal_Int16 radix = 10) const { return rtl_ustr_toInt32(m_pData->buffer, radix); }
    // Moves *indexUtf16 by whole code points, so a surrogate pair advances it by two units. The
    // index must lie within the string.
    sal_uInt32 iterateCodePoints(sal_Int32* indexUtf16, sal_Int32 incrementCodePoints = 1) const
    {
        return rtl_uString_iterateCodePoints(m_pData, indexUtf16, incrementCodePoints);
    }
    OString toUtf8() const;

    // Compares code units, not code points or any language's sort order; C++20 also derives the
    // reversed and != forms from it.
    friend bool operator==(const OUString& a, std::u16string_view b) { return a.view() == b; }
    friend auto operator<=>(const OUString& a, std::u16string_view b) { return a.view() <=> b; }
    // Two strings match these exactly; through the view overloads alone the call and its
    // reversed form would each need one conversion, which C++20 calls ambiguous (clang refuses
    // it where std::less<> is tried, as for map keys). A template, so that it takes no
    // conversions and leaves views and literals to the overloads above.
    template <std::same_as<OUString> T> friend bool operator==(const OUString& a, const T& b)
    {
        return a.view() == b.view();
    }
    template <std::same_as<OUString> T> friend auto operator<=>(const OUString& a, const T& b)
    {
        return a.view() <=> b.view();
    }

private:
    // Never null once a constructor has run, which is why the accessors read it unchecked. It
    // starts as null so that the runtime's creating functions find nothing to release.
    rtl_uString* m_pData = nullptr;
};

// Copies both parts into a new string, so the result does not depend on either of them.
COMPONENTRT_PUBLIC OUString concat(std::u16string_view a, std::u16string_view b);

inline OUString operator+(const OUString& a, const OUString& b) { return concat(a, b); }
// The two literal forms pass the characters straight to concat, without a temporary OUString. N -
// 1 leaves out the terminating zero: u"ab" has N = 3 and adds two units.
template <std::size_t N> OUString operator+(const OUString& a, const char16_t (&b)[N])
{
    return concat(a, std::u16string_view(b, N - 1));
}
template <std::size_t N> OUString operator+(const char16_t (&a)[N], const OUString& b)
{
    return concat(std::u16string_view(a, N - 1), b);
}

// The byte counterpart of OUString, with the same sharing and the same never-null rule. It does
// not record an encoding, so whoever converts it must know which one the bytes are in.
class COMPONENTRT_PUBLIC OString
{
public:
    OString() { rtl_string_new(&m_pData); }
    OString(const OString& other) : m_pData(other.m_pData) { rtl_string_acquire(m_pData); }
    // Cleared before the new empty string is made, for the same reason as in OUString.
    OString(OString&& other) noexcept : m_pData(other.m_pData) { other.m_pData = nullptr; rtl_string_new(&other.m_pData); }
    explicit OString(rtl_String* str) : m_pData(str) { rtl_string_acquire(m_pData); }
    // Ends at the first zero byte, unlike the string_view constructor, which keeps zero bytes
    // inside the given length.
    OString(const char* value) : OString(std::string_view(value)) {}
    OString(std::string_view value)
    {
        rtl_string_newFromStr_WithLength(&m_pData, value.data(), static_cast<sal_Int32>(value.size()));
    }
    OString(const std::string& value) : OString(std::string_view(value)) {}
    ~OString() { rtl_string_release(m_pData); }

    OString& operator=(const OString& other)
    {
        rtl_string_assign(&m_pData, other.m_pData);
        return *this;
    }
    // The old string moves to the other object and is released with it.
    OString& operator=(OString&& other) noexcept
    {
        std::swap(m_pData, other.m_pData);
        return *this;
    }

    sal_Int32 getLength() const { return m_pData->length; }
    bool isEmpty() const { return m_pData->length == 0; }
    const char* getStr() const { return m_pData->buffer; }
    rtl_String* handle() const { return m_pData; }
    // Borrowed like OUString's view; it ends with the string it came from.
    operator std::string_view() const { return {m_pData->buffer, static_cast<std::size_t>(m_pData->length)}; }
    std::string_view view() const { return *this; }

    friend bool operator==(const OString& a, std::string_view b) { return a.view() == b; }
    // Orders by unsigned byte value, so bytes from 0x80 up sort after ASCII.
    friend auto operator<=>(const OString& a, std::string_view b) { return a.view() <=> b; }
    // As for OUString: exact matches for two strings.
    template <std::same_as<OString> T> friend bool operator==(const OString& a, const T& b)
    {
        return a.view() == b.view();
    }
    template <std::same_as<OString> T> friend auto operator<=>(const OString& a, const T& b)
    {
        return a.view() <=> b.view();
    }

private:
    rtl_String* m_pData = nullptr;
};

// The flags tell the converter how to treat characters that the target encoding lacks.
COMPONENTRT_PUBLIC OString OUStringToOString(std::u16string_view text, rtl_TextEncoding encoding,
                                             sal_uInt32 flags = OUSTRING_TO_OSTRING_CVTFLAGS);
// Here the flags cover byte sequences that are not valid in the given encoding.
COMPONENTRT_PUBLIC OUString OStringToOUString(std::string_view text, rtl_TextEncoding encoding,
                                              sal_uInt32 flags = OSTRING_TO_OUSTRING_CVTFLAGS);
} // namespace rtl

// Hashes the text and not the handle, so equal strings in separate buffers land in the same
// bucket, as operator== requires.
template <> struct std::hash<rtl::OUString>
{
    std::size_t operator()(const rtl::OUString& s) const noexcept { return std::hash<std::u16string_view>()(s); }
};

// Follows the same rule over bytes.
template <> struct std::hash<rtl::OString>
{
    std::size_t operator()(const rtl::OString& s) const noexcept { return std::hash<std::string_view>()(s); }
};
