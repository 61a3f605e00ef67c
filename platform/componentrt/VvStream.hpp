// VvStream: the office core's byte stream for reading documents, positioned and endian-aware.
// Subclasses supply the bytes; a stream is used by one thread at a time, its creator's owner.
#pragma once

#include "platform/componentrt/OUString.hpp"

#include <vector>

using ErrCode = sal_uInt32;
inline constexpr ErrCode ERRCODE_NONE = 0;
inline constexpr ErrCode ERRCODE_IO_GENERAL = 0x0001;     // the source failed
inline constexpr ErrCode ERRCODE_IO_CANTREAD = 0x0002;    // a read did not get all its bytes
inline constexpr ErrCode ERRCODE_IO_WRONGFORMAT = 0x0003; // the bytes are not what was expected
inline constexpr ErrCode ERRCODE_IO_NOTEXISTS = 0x0004;   // no such element
inline constexpr ErrCode ERRCODE_IO_ACCESSDENIED = 0x0005; // a mode the object does not allow
inline constexpr ErrCode ERRCODE_IO_TOOBIG = 0x0006;       // more bytes than are kept

enum class VvStreamEndian
{
    BIG,
    LITTLE
};

class COMPONENTRT_PUBLIC VvStream
{
public:
    VvStream() = default;
    VvStream(const VvStream&) = delete;
    VvStream& operator=(const VvStream&) = delete;
    virtual ~VvStream();

    ErrCode GetError() const { return m_error; }
    void SetError(ErrCode error);
    void ResetError() { m_error = ERRCODE_NONE; }
    void SetEndian(VvStreamEndian endian) { m_endian = endian; }

    // Moves to the position, or to the end when the stream is shorter; answers the new position.
    // A new position starts a new read: the error of an earlier short read is cleared.
    sal_uInt64 Seek(sal_uInt64 position);
    sal_uInt64 Tell() const { return m_position; }
    sal_uInt64 TellEnd() { return Size(); }
    sal_uInt64 remainingSize();

    // Reads up to count bytes; answers how many came. Fewer than count sets ERRCODE_IO_CANTREAD.
    std::size_t ReadBytes(void* buffer, std::size_t count);
    VvStream& ReadUChar(unsigned char& value);
    VvStream& ReadUInt16(sal_uInt16& value);
    VvStream& ReadUInt32(sal_uInt32& value);

    // Moves past a byte-order mark at the position: UTF-8 (EF BB BF), or UTF-16 (FF FE, FE FF),
    // which also sets the byte order. With RTL_TEXTENCODING_UTF8 only the UTF-8 mark counts.
    bool StartReadingUnicodeText(rtl_TextEncoding encoding);

protected:
    // Copies up to count bytes from the absolute position; fewer at the end of the data.
    virtual std::size_t GetData(sal_uInt64 position, void* buffer, std::size_t count) = 0;
    virtual sal_uInt64 Size() = 0;

private:
    template <class T> void readNumber(T& value);

    ErrCode m_error = ERRCODE_NONE;
    sal_uInt64 m_position = 0;
    VvStreamEndian m_endian = VvStreamEndian::LITTLE;
};

// A stream over bytes that it holds.
class COMPONENTRT_PUBLIC VvMemoryStream : public VvStream
{
public:
    explicit VvMemoryStream(std::vector<unsigned char> bytes = {}) : m_bytes(std::move(bytes)) {}
    ~VvMemoryStream() override;

protected:
    std::size_t GetData(sal_uInt64 position, void* buffer, std::size_t count) override;
    sal_uInt64 Size() override { return m_bytes.size(); }

private:
    std::vector<unsigned char> m_bytes;
};

// Up to count bytes from the stream's position (fewer at its end) as a byte string.
COMPONENTRT_PUBLIC rtl::OString read_uInt8s_ToOString(VvStream& stream, std::size_t count);
