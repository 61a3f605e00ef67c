#pragma once
// An owner of one UTF-16 text in task memory, as the COM calls hand texts out:
// put() is the out-parameter slot, the destructor frees with coTaskMemFree.
// Used on one thread at a time.

#include "platform/win32/Com.hpp"

#include <utility>

namespace Platform
{
class unique_cotaskmem_string
{
public:
    unique_cotaskmem_string() = default;
    explicit unique_cotaskmem_string(char16_t* text) : text(text) {}
    unique_cotaskmem_string(const unique_cotaskmem_string&) = delete;
    unique_cotaskmem_string& operator=(const unique_cotaskmem_string&) = delete;
    ~unique_cotaskmem_string() { reset(); }

    char16_t* get() const { return text; }
    explicit operator bool() const { return text != nullptr; }
    /// Frees what is held and hands out the slot for a new text.
    char16_t** put()
    {
        reset();
        return &text;
    }
    void reset(char16_t* other = nullptr) { coTaskMemFree(std::exchange(text, other)); }

private:
    char16_t* text = nullptr;
};
} // namespace Platform
