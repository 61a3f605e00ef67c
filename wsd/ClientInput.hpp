#pragma once
// ClientInput: one message of a page taken apart for the client session's
// dispatcher and its handlers, with the broker held while it is handled.
// Lives for one message on the broker's thread.

#include <memory>
#include <string>
#include <string_view>

#include "common/StringVector.hpp"

class DocumentBroker;

struct ClientInput
{
    const char* buffer;
    int length;
    /// Up to the first newline.
    std::string firstLine;
    /// The first line split at blanks.
    StringVector tokens;
    std::shared_ptr<DocumentBroker> docBroker;

    std::string_view command() const { return tokens.view(0); }
    std::string whole() const { return std::string(buffer, static_cast<std::size_t>(length)); }
};
