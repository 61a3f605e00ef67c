// ChildSession's document signing: the user's certificate and key as typed
// arguments of the signing commands and the PDF export, and the signature
// state of the document checked against certificates the client trusts.
// Runs on "qvkit_runloop". The certificate and key are secrets: no log line
// here or on their way to the core carries them.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/StringVector.hpp"
#include "common/Util.hpp"
#include "kit/ChildSession.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/TOKit.hpp"

namespace
{
constexpr std::string_view PemBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view PemEnd = "-----END CERTIFICATE-----";

/// The text between the PEM boundaries of a certificate, as received; empty without both.
std::string_view pemBody(std::string_view pem)
{
    if (pem.size() < PemBegin.size())
        return {};
    const std::size_t begin = pem.find(PemBegin);
    if (begin == std::string_view::npos)
        return {};
    const std::size_t end = pem.find(PemEnd, begin + 1);
    const std::size_t bodyStart = begin + PemBegin.size();
    // An end boundary that overlaps the begin boundary leaves no body.
    if (end == std::string_view::npos || end < bodyStart)
        return {};
    return pem.substr(bodyStart, end - bodyStart);
}

/// The body without the white space that wraps it in lines (RFC 7468: LF or CRLF, blanks, tabs).
std::string withoutWhiteSpace(std::string_view body)
{
    std::string packed;
    packed.reserve(body.size());
    for (const char c : body)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f')
            packed += c;
    return packed;
}

/// The user private info as a JSON object; null (and a debug line) when it is JSON of another kind.
Poco::JSON::Object::Ptr privateInfoObject(const std::string& text)
{
    Poco::Dynamic::Var parsed;
    try
    {
        parsed = Poco::JSON::Parser().parse(text);
    }
    catch (const Poco::Exception&)
    {
        // The parser's message may quote the text, which holds the private key.
        throw std::runtime_error("user private data is not valid JSON");
    }

    try
    {
        return parsed.extract<Poco::JSON::Object::Ptr>();
    }
    catch (const Poco::Exception& exc)
    {
        Log::debug("user private data is not a dictionary: ", exc.displayText());
        return nullptr;
    }
}
} // namespace

bool ChildSession::addSignatureArguments(Poco::JSON::Object::Ptr arguments) const
{
    if (authorprivateinfo().empty())
        return false;

    const Poco::JSON::Object::Ptr privateInfo = privateInfoObject(authorprivateinfo());
    if (privateInfo.isNull())
        return false;

    std::string certificate;
    if (!JsonUtil::findJSONValue(privateInfo, "SignatureCert", certificate) || certificate.empty())
        return false;
    std::string key;
    if (!JsonUtil::findJSONValue(privateInfo, "SignatureKey", key) || key.empty())
        return false;

    arguments->set("SignatureCert", JsonUtil::makeTypedValue("string", certificate));
    arguments->set("SignatureKey", JsonUtil::makeTypedValue("string", key));
    return true;
}

bool ChildSession::unoSignatureCommand(const std::string& command)
{
    Poco::JSON::Object::Ptr arguments = new Poco::JSON::Object();
    if (!addSignatureArguments(arguments))
        return false;

    // Posted here rather than through unoCommand, whose trace line would show
    // the key; the core receives the same command, arguments and notify flag.
    Log::trace(getLogPrefix(), "uno command ", command, " with signing arguments notify: false");
    documentInView()->postUnoCommand(command.c_str(), JsonUtil::objectToString(arguments).c_str(), false);
    return true;
}

bool ChildSession::askSignatureStatus(const char* buffer, int length)
{
    const std::string_view message(buffer, static_cast<std::size_t>(length));
    const std::size_t newline = message.find('\n');
    if (newline == std::string_view::npos)
        throw std::runtime_error("asksignaturestatus without a payload");

    const Poco::JSON::Object::Ptr payload = JsonUtil::parseObject(std::string(message.substr(newline + 1)));
    const Poco::JSON::Array::Ptr certificates = payload->getArray("certificates");
    if (certificates.isNull())
        throw std::runtime_error("asksignaturestatus without a \"certificates\" array");

    const std::shared_ptr<TOKitDocument> document = relayDocument();
    for (std::size_t i = 0; i < certificates->size(); ++i)
    {
        const Poco::Dynamic::Var element = certificates->get(static_cast<unsigned>(i));
        if (!element.isString())
        {
            Log::error(getLogPrefix(), "asksignaturestatus: certificate ", i, " is not a string");
            return false;
        }

        // A missing body decodes to nothing, which the core refuses; a body
        // that is not base64 is no certificate and never reaches the core.
        // Tools wrap the body in lines (LF or CRLF): the white space goes.
        const std::string pem = element.convert<std::string>();
        std::string der;
        const std::string decodeError = Util::base64DecodeChecked(withoutWhiteSpace(pemBody(pem)), der);
        if (!decodeError.empty())
        {
            Log::error(getLogPrefix(), "asksignaturestatus: certificate ", i, " is not base64: ", decodeError);
            return false;
        }
        if (!document->addCertificate(reinterpret_cast<const unsigned char*>(der.data()), der.size()))
        {
            Log::error(getLogPrefix(), "asksignaturestatus: the core refused certificate ", i);
            return false;
        }
    }

    sendTextFrame("signaturestatus: " + std::to_string(document->signatureState()));
    return true;
}
