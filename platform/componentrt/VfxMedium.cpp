#include "platform/componentrt/VfxMedium.hpp"

#include <algorithm>
#include <cstring>

namespace
{
using com::kelt::varn::io::XInputStream;
using zvq::uno::Reference;

// A positionable stream over a one-way input: the bytes are kept as they are read, so that
// detection can go back. The input is only read as far as a read or the size needs.
class InputStreamBuffer final : public VvStream
{
public:
    explicit InputStreamBuffer(const Reference<XInputStream>& input) : m_input(input) {}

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
        constexpr sal_Int32 chunk = 65536;
        zvq::uno::Sequence<sal_Int8> data;
        while (!m_ended && m_bytes.size() < wanted)
        {
            sal_Int32 got = 0;
            try
            {
                got = m_input->readBytes(data, chunk);
            }
            catch (const zvq::uno::Exception&)
            {
                // A failing source ends the data; the stream reports it.
                SetError(ERRCODE_IO_GENERAL);
                got = 0;
            }
            if (got <= 0)
                m_ended = true;
            else
            {
                const auto* bytes = reinterpret_cast<const unsigned char*>(data.getConstArray());
                m_bytes.insert(m_bytes.end(), bytes, bytes + std::min(got, data.getLength()));
            }
        }
    }

    Reference<XInputStream> m_input;
    std::vector<unsigned char> m_bytes;
    bool m_ended = false;
};
} // namespace

VfxMedium::VfxMedium() = default;
VfxMedium::~VfxMedium() = default;

void VfxMedium::setStreamToLoadFrom(const Reference<XInputStream>& stream, bool readOnly)
{
    m_stream.reset();
    m_input = readOnly ? stream : Reference<XInputStream>();
}

VvStream* VfxMedium::GetInStream()
{
    if (!m_stream && m_input.is())
        m_stream = std::make_unique<InputStreamBuffer>(m_input);
    return m_stream.get();
}
