// The office core's content broker exceptions of "com.kelt.varn.ucb".
#pragma once

#include "platform/componentrt/Exceptions.hpp"

namespace com::kelt::varn::ucb
{
// A content (a document's storage or a stream of it) could not be created.
class COMPONENTRT_PUBLIC ContentCreationException : public zvq::uno::Exception
{
public:
    using Exception::Exception;
    ~ContentCreationException() override;
    const zvq::uno::Type& getDynamicType() const override;
    static const zvq::uno::Type& static_type();
};
} // namespace com::kelt::varn::ucb
