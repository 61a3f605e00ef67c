/*
 * Supplies streams whose content is computed from a position instead of being stored.
 * GeneratedInput does the reading and can seek; OneWayInput wraps any input stream and hides that
 * ability. inputStream() combines the two.
 */
#include "platform/componentrt/test/support/InputStreams.hpp"

#include "platform/componentrt/Exceptions.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace componentrt::test
{
namespace
{
using com::kelt::varn::io::XInputStream;
using zvq::uno::Reference;
using zvq::uno::Sequence;

// Forwards every call but implements XInputStream alone, so a query for XSeekable fails even when
// the wrapped stream supports it.
class OneWayInput final : public cppu::WeakImplHelper<XInputStream>
{
public:
    explicit OneWayInput(const Reference<XInputStream>& input) : m_input(input) {}
    sal_Int32 readBytes(Sequence<sal_Int8>& data, sal_Int32 count) override { return m_input->readBytes(data, count); }
    sal_Int32 readSomeBytes(Sequence<sal_Int8>& data, sal_Int32 maxCount) override
    {
        return m_input->readSomeBytes(data, maxCount);
    }
    void skipBytes(sal_Int32 count) override { m_input->skipBytes(count); }
    sal_Int32 available() override { return m_input->available(); }
    void closeInput() override { m_input->closeInput(); }

private:
    Reference<XInputStream> m_input;
};
} // namespace

sal_Int32 GeneratedInput::readBytes(Sequence<sal_Int8>& data, sal_Int32 count)
{
    if (outOfMemory)
        throw std::bad_alloc();
    // A negative count reads nothing, and a short count marks the end. The subtraction can't wrap
    // because skipBytes and seek keep m_position at or below m_size.
    const auto got = static_cast<sal_Int32>(std::min<sal_uInt64>(std::max(count, 0), m_size - m_position));
    data = Sequence<sal_Int8>(got);
    // Copies just the part that overlaps the head; the rest of the new sequence is already zero.
    // With a 6-byte head, size 10, position 4 and count 100, got is 6: two head bytes, then four
    // zeros.
    if (m_position < m_head.size())
        std::memcpy(data.getArray(), m_head.data() + m_position,
                    std::min<std::size_t>(static_cast<std::size_t>(got), m_head.size() - m_position));
    m_position += static_cast<sal_uInt64>(got);
    m_handedOut += static_cast<sal_uInt64>(got);
    return got;
}

sal_Int32 GeneratedInput::readSomeBytes(Sequence<sal_Int8>& data, sal_Int32 maxCount)
{
    return readBytes(data, maxCount);
}

void GeneratedInput::skipBytes(sal_Int32 count)
{
    // Skipped bytes don't count as handed out.
    m_position = std::min<sal_uInt64>(m_size, m_position + static_cast<sal_uInt64>(std::max(count, 0)));
}

sal_Int32 GeneratedInput::available()
{
    // Clamped to fit the return type: 3 GiB remaining is reported as 2147483647.
    return static_cast<sal_Int32>(std::min<sal_uInt64>(m_size - m_position, INT32_MAX));
}

void GeneratedInput::seek(sal_Int64 location)
{
    // The sign is tested before the cast to unsigned. A location equal to the size is allowed and
    // leaves nothing to read.
    if (location < 0 || static_cast<sal_uInt64>(location) > m_size)
        throw com::kelt::varn::lang::IllegalArgumentException(u"position out of range", {}, 0);
    m_position = static_cast<sal_uInt64>(location);
}

Reference<XInputStream> oneWay(const Reference<XInputStream>& input) { return new OneWayInput(input); }

Reference<XInputStream> inputStream(const std::string& bytes) { return oneWay(new GeneratedInput(bytes, bytes.size())); }
} // namespace componentrt::test
