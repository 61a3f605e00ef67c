// The office core's input stream and type detection interfaces that detector components use.
#pragma once

#include "platform/componentrt/Beans.hpp"

namespace com::kelt::varn::io
{
class COMPONENTRT_PUBLIC XInputStream : public zvq::uno::XInterface
{
public:
    // Fills data with up to count bytes; answers how many were read (0 at the end).
    virtual sal_Int32 readBytes(zvq::uno::Sequence<sal_Int8>& data, sal_Int32 count) = 0;
    virtual sal_Int32 readSomeBytes(zvq::uno::Sequence<sal_Int8>& data, sal_Int32 maxCount) = 0;
    virtual void skipBytes(sal_Int32 count) = 0;
    virtual sal_Int32 available() = 0;
    virtual void closeInput() = 0;
    static const zvq::uno::Type& static_type();

protected:
    ~XInputStream() = default;
};

// A stream whose position can be set; the office core's file streams answer it beside XInputStream.
class COMPONENTRT_PUBLIC XSeekable : public zvq::uno::XInterface
{
public:
    virtual void seek(sal_Int64 location) = 0;
    virtual sal_Int64 getPosition() = 0;
    virtual sal_Int64 getLength() = 0;
    static const zvq::uno::Type& static_type();

protected:
    ~XSeekable() = default;
};
} // namespace com::kelt::varn::io

namespace com::kelt::varn::document
{
class COMPONENTRT_PUBLIC XExtendedFilterDetection : public zvq::uno::XInterface
{
public:
    // The confirmed type name for the media descriptor, or the empty string.
    virtual rtl::OUString detectType(zvq::uno::Sequence<beans::PropertyValue>& descriptor) = 0;
    static const zvq::uno::Type& static_type();

protected:
    ~XExtendedFilterDetection() = default;
};
} // namespace com::kelt::varn::document
