#pragma once
// Test helper: deck fixtures are written as JSON text and parsed here.

#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "common/JsonUtil.hpp"

/// The object of a JSON text; a fixture that does not parse fails the test by throwing.
inline JsonUtil::ObjectPtr deckJson(const std::string& text)
{
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<JsonUtil::ObjectPtr>();
}
