// cppu::UnoUrl: a component URL "uno:<connection>;<protocol>;<object name>". Connection and
// protocol are descriptors: a name, then ","-separated "key=value" parameters
// ("socket,host=localhost,port=2002"); a value may hold %XX escapes. Names and keys are letters
// and digits, compared without case; the object name is printable ASCII without blanks, ";" or
// ",". A URL that breaks these rules throws rtl::MalformedUriException naming the fault.
#pragma once

#include "platform/componentrt/OUString.hpp"

#include <map>
#include <string_view>
#include <vector>

namespace rtl
{
class COMPONENTRT_PUBLIC MalformedUriException
{
public:
    explicit MalformedUriException(const OUString& message) : m_message(message) {}
    const OUString& getMessage() const { return m_message; }

private:
    OUString m_message;
};
} // namespace rtl

namespace cppu
{
class COMPONENTRT_PUBLIC UnoUrlDescriptor
{
public:
    // Throws rtl::MalformedUriException.
    explicit UnoUrlDescriptor(const rtl::OUString& descriptor);

    const rtl::OUString& getDescriptor() const { return m_descriptor; }
    const rtl::OUString& getName() const { return m_name; } // lower case
    bool hasParameter(const rtl::OUString& key) const;
    // The decoded value, or an empty string.
    rtl::OUString getParameter(const rtl::OUString& key) const;

private:
    rtl::OUString m_descriptor;
    rtl::OUString m_name;
    std::map<std::u16string, rtl::OUString> m_parameters; // by lower-case key
};

class COMPONENTRT_PUBLIC UnoUrl
{
public:
    // Throws rtl::MalformedUriException.
    explicit UnoUrl(const rtl::OUString& url);

    const UnoUrlDescriptor& getConnection() const { return m_connection; }
    const UnoUrlDescriptor& getProtocol() const { return m_protocol; }
    const rtl::OUString& getObjectName() const { return m_objectName; }

private:
    explicit UnoUrl(const std::vector<std::u16string_view>& parts);

    UnoUrlDescriptor m_connection;
    UnoUrlDescriptor m_protocol;
    rtl::OUString m_objectName;
};
} // namespace cppu
