#include "platform/componentrt/VfxMedium.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace
{
using com::kelt::varn::io::XInputStream;
using com::kelt::varn::io::XSeekable;
using zvq::uno::Reference;

constexpr sal_Int32 CHUNK = 65536;

// Appends up to count bytes of the input to bytes; answers how many came (0 at its end). A stream
// may hand back more than asked, or claim more than its sequence holds: only what was asked is kept.
std::size_t readInto(XInputStream& input, std::size_t count, std::vector<unsigned char>& bytes)
{
    zvq::uno::Sequence<sal_Int8> data;
    const sal_Int32 asked = static_cast<sal_Int32>(std::min<std::size_t>(count, CHUNK));
    const sal_Int32 got = input.readBytes(data, asked);
    if (got <= 0)
        return 0;
    const auto* begin = reinterpret_cast<const unsigned char*>(data.getConstArray());
    const std::size_t kept = static_cast<std::size_t>(std::min({got, data.getLength(), asked}));
    bytes.insert(bytes.end(), begin, begin + kept);
    return kept;
}

// A positionable stream over a one-way input: the bytes are kept as they are read, so that
// detection can go back. The input is only read as far as a read or the size needs, and no
// further than the limit: a longer input ends there, with ERRCODE_IO_TOOBIG.
class InputStreamBuffer final : public VvStream
{
public:
    InputStreamBuffer(const Reference<XInputStream>& input, std::size_t limit) : m_input(input), m_limit(limit) {}

protected:
    std::size_t GetData(sal_uInt64 position, void* buffer, std::size_t count) override
    {
        fillTo(position + count);
        if (position >= m_bytes.size())
            return 0;
        std::size_t got = std::min<std::size_t>(count, m_bytes.size() - position);
        std::memcpy(buffer, m_bytes.data() + position, got);
        return got;
    }
    sal_uInt64 Size() override
    {
        fillTo(UINT64_MAX);
        return m_bytes.size();
    }

private:
    void fillTo(sal_uInt64 wanted)
    {
        wanted = std::min<sal_uInt64>(wanted, m_limit);
        try
        {
            while (!m_ended && m_bytes.size() < wanted)
                m_ended = readInto(*m_input.get(), m_limit - m_bytes.size(), m_bytes) == 0;
            if (!m_ended && m_bytes.size() == m_limit)
            {
                // One byte more tells whether the input was cut.
                std::vector<unsigned char> beyond;
                m_ended = true;
                if (readInto(*m_input.get(), 1, beyond) != 0)
                    SetError(ERRCODE_IO_TOOBIG);
            }
        }
        catch (const zvq::uno::Exception&)
        {
            // A failing source ends the data; the stream reports it.
            SetError(ERRCODE_IO_GENERAL);
            m_ended = true;
        }
    }

    Reference<XInputStream> m_input;
    std::size_t m_limit;
    std::vector<unsigned char> m_bytes;
    bool m_ended = false;
};

// A stream over an input that can be positioned: each read goes to the input, nothing is kept.
class SeekableInput final : public VvStream
{
public:
    SeekableInput(const Reference<XInputStream>& input, const Reference<XSeekable>& seekable)
        : m_input(input), m_seekable(seekable)
    {
    }

protected:
    std::size_t GetData(sal_uInt64 position, void* buffer, std::size_t count) override
    {
        std::vector<unsigned char> bytes;
        try
        {
            m_seekable->seek(static_cast<sal_Int64>(position));
            while (bytes.size() < count && readInto(*m_input.get(), count - bytes.size(), bytes) != 0)
            {
            }
        }
        catch (const zvq::uno::Exception&)
        {
            SetError(ERRCODE_IO_GENERAL);
        }
        if (!bytes.empty())
            std::memcpy(buffer, bytes.data(), bytes.size());
        return bytes.size();
    }
    sal_uInt64 Size() override
    {
        if (!m_size)
        {
            m_size = 0;
            try
            {
                m_size = static_cast<sal_uInt64>(std::max<sal_Int64>(m_seekable->getLength(), 0));
            }
            catch (const zvq::uno::Exception&)
            {
                SetError(ERRCODE_IO_GENERAL);
            }
        }
        return *m_size;
    }

private:
    Reference<XInputStream> m_input;
    Reference<XSeekable> m_seekable;
    std::optional<sal_uInt64> m_size; // asked once
};
} // namespace

VfxMedium::VfxMedium(std::size_t maxBuffered) : m_maxBuffered(maxBuffered) {}
VfxMedium::~VfxMedium() = default;

void VfxMedium::setStreamToLoadFrom(const Reference<XInputStream>& stream, bool readOnly)
{
    m_stream.reset();
    m_input = readOnly ? stream : Reference<XInputStream>();
}

VvStream* VfxMedium::GetInStream()
{
    if (!m_stream && m_input.is())
    {
        Reference<XSeekable> seekable(m_input, zvq::uno::UNO_QUERY);
        if (seekable.is())
            m_stream = std::make_unique<SeekableInput>(m_input, seekable);
        else
            m_stream = std::make_unique<InputStreamBuffer>(m_input, m_maxBuffered);
    }
    return m_stream.get();
}
