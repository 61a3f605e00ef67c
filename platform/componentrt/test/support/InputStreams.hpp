// Input streams as the office core hands a document over, for tests and fuzz targets: over bytes
// made as they are read, positionable or one-way. Each is used by one thread at a time.
#pragma once

#include "platform/componentrt/Detection.hpp"
#include "platform/componentrt/ImplHelper.hpp"

#include <string>

namespace componentrt::test
{
// size bytes: head, then zero bytes, made as they are read, so that a large input costs no
// memory. It counts the bytes it handed out; with outOfMemory set a read throws std::bad_alloc.
class GeneratedInput final
    : public cppu::WeakImplHelper<com::kelt::varn::io::XInputStream, com::kelt::varn::io::XSeekable>
{
public:
    GeneratedInput(std::string head, sal_uInt64 size) : m_head(std::move(head)), m_size(size) {}

    sal_Int32 readBytes(zvq::uno::Sequence<sal_Int8>& data, sal_Int32 count) override;
    sal_Int32 readSomeBytes(zvq::uno::Sequence<sal_Int8>& data, sal_Int32 maxCount) override;
    void skipBytes(sal_Int32 count) override;
    sal_Int32 available() override;
    void closeInput() override {}
    void seek(sal_Int64 location) override;
    sal_Int64 getPosition() override { return static_cast<sal_Int64>(m_position); }
    sal_Int64 getLength() override { return static_cast<sal_Int64>(m_size); }

    sal_uInt64 handedOut() const { return m_handedOut; }
    bool outOfMemory = false;

private:
    std::string m_head;
    sal_uInt64 m_size;
    sal_uInt64 m_position = 0;
    sal_uInt64 m_handedOut = 0;
};

// The input without its positioning: what a one-way source hands over.
zvq::uno::Reference<com::kelt::varn::io::XInputStream> oneWay(
    const zvq::uno::Reference<com::kelt::varn::io::XInputStream>& input);

// A one-way input over the bytes.
zvq::uno::Reference<com::kelt::varn::io::XInputStream> inputStream(const std::string& bytes);
} // namespace componentrt::test
