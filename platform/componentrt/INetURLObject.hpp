// INetURLObject: the office core's parsed URL; here only what file detection asks of it. A
// value object of its user's thread.
#pragma once

#include "platform/componentrt/OUString.hpp"

class COMPONENTRT_PUBLIC INetURLObject
{
public:
    // Text without a scheme ("name:") is no URL: every part of it is then empty.
    explicit INetURLObject(const rtl::OUString& url);

    bool HasError() const { return !m_valid; }
    // The text after the last dot of the path's last segment (a final slash ignored), with
    // %-escapes decoded as UTF-8; empty when the segment has no dot.
    rtl::OUString getExtension() const;

private:
    std::u16string m_path;
    bool m_valid = false;
};
