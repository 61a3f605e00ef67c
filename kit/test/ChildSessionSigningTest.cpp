/*
 * Checks how a session attaches its user's signing certificate and key to commands, and how it
 * answers a signature status request. The signing data comes from the private info set on the
 * session and becomes arguments of the posted command, without its values showing up in the log.
 * For a status request, each PEM text is reduced to its body, decoded and handed to the core in
 * order, and the signature state is asked for after the last one. The first certificate that fails
 * ends the request without a reply.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "common/JsonUtil.hpp"
#include "common/Util.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
// The member "Other" must not reach the command, and the expected arguments below leave it out.
const std::string SignedInfo = R"({"SignatureCert":"CERT TEXT","SignatureKey":"KEY SECRET 42","Other":1})";
// Each value is wrapped with its type, the form in which a command takes its arguments.
const std::string SigningJson = R"({"SignatureCert":{"type":"string","value":"CERT TEXT"},)"
                                R"("SignatureKey":{"type":"string","value":"KEY SECRET 42"}})";

/// A loaded text document whose session carries the private info.
struct SigningFixture : SessionFixture
{
    explicit SigningFixture(const std::string& privateInfo = SignedInfo)
        : SessionFixture("a.odt", "hello\n")
    {
        session->setAuthorprivateinfo(privateInfo);
    }

    // Goes through the dispatcher, which catches and logs the exceptions of a handler. Tests that
    // need the return value call the session's method directly.
    void handle(const std::string& message)
    {
        session->handleMessage(std::vector<char>(message.begin(), message.end()));
    }

    /// The arguments of the posted commands: (command, arguments, notify).
    std::vector<std::vector<std::string>> posted() const { return callsOf("postUnoCommand"); }
};

// The body has 8 base64 characters, two of them padding, so it decodes to 4 bytes. The tests
// recognise it by that size.
const std::string OneLineCertificate = "-----BEGIN CERTIFICATE-----AAECAw==-----END CERTIFICATE-----";
} // namespace

TEST(ChildSessionSigningTest, SigningCommandsCarryTheCertificateAndKeyWhole)
{
    for (const char* command : { ".uno:Signature", ".uno:InsertSignatureLine", ".uno:ExportToPDF" })
    {
        SigningFixture f;
        // Capturing from the trace level makes the check cover the most detailed messages too.
        LogCapture capture("trace");
        f.handle(std::string("uno ") + command);
        const std::vector<std::vector<std::string>> expected = { { command, SigningJson, "false" } };
        EXPECT_EQ(expected, f.posted()) << command;
        EXPECT_TRUE(f.texts().empty());
        EXPECT_FALSE(capture.contains("KEY SECRET")) << command;
        EXPECT_FALSE(capture.contains("CERT TEXT")) << command;
    }
}

TEST(ChildSessionSigningTest, WithoutCompleteSigningDataTheCommandRunsUnsigned)
{
    // Both values must be present and not empty. Otherwise no part of the signing data is added,
    // and the command is still posted with empty arguments.
    const char* infos[] = {
        "",
        R"({"SignatureCert":"CERT TEXT"})",
        R"({"SignatureKey":"KEY"})",
        R"({"SignatureCert":"","SignatureKey":"KEY"})",
        R"({"SignatureCert":"CERT","SignatureKey":""})",
        R"(["SignatureCert","SignatureKey"])",
    };
    for (const char* info : infos)
    {
        SigningFixture f(info);
        f.handle("uno .uno:Signature");
        const std::vector<std::vector<std::string>> expected = { { ".uno:Signature", "", "false" } };
        EXPECT_EQ(expected, f.posted()) << info;
    }
}

TEST(ChildSessionSigningTest, PrivateInfoThatIsNoObjectIsLoggedAndIgnored)
{
    SigningFixture f(R"([1,2])");
    LogCapture capture("debug");
    // The arguments must stay empty on failure, since the caller goes on to use them.
    Poco::JSON::Object::Ptr arguments = new Poco::JSON::Object();
    EXPECT_FALSE(f.session->addSignatureArguments(arguments));
    EXPECT_EQ(0u, arguments->size());
    EXPECT_TRUE(capture.contains("user private data is not a dictionary: "));
}

TEST(ChildSessionSigningTest, SigningArgumentsReplaceMembersOfTheSameName)
{
    SigningFixture f;
    Poco::JSON::Object::Ptr arguments = new Poco::JSON::Object();
    arguments->set("SignatureKey", "old");
    arguments->set("Keep", 1);
    EXPECT_TRUE(f.session->addSignatureArguments(arguments));
    // The old SignatureKey is replaced and the unrelated member stays. Poco writes an object's
    // members sorted by name, so "Keep" comes first, and substr(1) drops the opening brace of the
    // expected signing part.
    EXPECT_EQ(R"({"Keep":1,)" + SigningJson.substr(1), JsonUtil::objectToString(arguments));
}

TEST(ChildSessionSigningTest, InvalidPrivateInfoFailsTheCommandWithoutShowingTheKey)
{
    // The text stops after a comma, so it cannot be parsed. Unlike valid JSON of the wrong kind,
    // this keeps the command from being posted at all, and the log message must not quote the
    // input.
    SigningFixture f(R"({"SignatureCert":"CERT TEXT","SignatureKey":"KEY SECRET 42",)");
    LogCapture capture("trace");
    f.handle("uno .uno:Signature");
    EXPECT_TRUE(f.posted().empty());
    EXPECT_TRUE(f.texts().empty());
    EXPECT_TRUE(capture.contains("user private data is not valid JSON"));
    EXPECT_FALSE(capture.contains("KEY SECRET"));
}

TEST(ChildSessionSigningTest, ExportWithArgumentsIsNeverSignedOnThisPath)
{
    SigningFixture f;
    // Arguments sent by the client are passed on unchanged, although this session has complete
    // signing data.
    f.handle(R"(uno .uno:ExportToPDF {"A":1})");
    const std::vector<std::vector<std::string>> expected = { { ".uno:ExportToPDF", R"({"A":1})", "false" } };
    EXPECT_EQ(expected, f.posted());
}

TEST(ChildSessionSigningTest, EmptyCertificateListAnswersTheStateAtOnce)
{
    SigningFixture f;
    f.core->setSignatureState(3);
    // An empty list is valid: there is nothing to add, so the current state is the answer.
    f.handle("asksignaturestatus\n{\"certificates\":[]}");
    EXPECT_EQ(std::vector<std::string>{ "signaturestatus: 3" }, f.texts());
    EXPECT_TRUE(f.callsOf("addCertificate").empty());
}

TEST(ChildSessionSigningTest, CertificatesAreDecodedFromTheirPemBodies)
{
    SigningFixture f;
    f.core->setSignatureState(1);
    // Text outside the boundaries, here xx and yy, is skipped. The second body has 8 characters
    // without padding and gives 6 bytes.
    const std::string payload = R"({"certificates":[")" + OneLineCertificate + R"(","xx-----BEGIN CERTIFICATE-----)"
                                R"(AAECAwQF-----END CERTIFICATE-----yy"]})";
    EXPECT_TRUE(f.session->askSignatureStatus(("asksignaturestatus\n" + payload).c_str(),
                                              static_cast<int>(19 + payload.size())));
    const std::vector<std::vector<std::string>> sizes = { { "4" }, { "6" } };
    EXPECT_EQ(sizes, f.callsOf("addCertificate"));
    EXPECT_EQ(std::vector<std::string>{ "signaturestatus: 1" }, f.texts());
}

TEST(ChildSessionSigningTest, ABadOrRefusedCertificateEndsTheRequestWithoutReply)
{
    struct Case
    {
        const char* certificates; // the inside of the array
        // It is placed behind a good certificate, so a size of 4 is recorded first in each case.
        std::vector<std::vector<std::string>> added;
        // Whether the log must name the certificate as not base64. It is compared both ways, so
        // the message must also be absent in the other cases.
        bool notBase64 = false;
    };
    const std::string good = "\"" + OneLineCertificate + "\"";
    // Text without both boundaries has an empty body, which still goes to the core as 0 bytes and
    // ends the request there. Line breaks inside a body are fine, but "AAECAw" without padding is
    // not a multiple of four characters, and the URL variant with - and _ is refused. Values that
    // are not strings fail before the core is called.
    const Case cases[] = {
        { "\"no boundaries at all\"", { { "0" } } },
        { "\"-----BEGIN\"", { { "0" } } },
        // The end boundary found inside the begin boundary leaves no body.
        { "\"-----BEGIN CERTIFICATE-----END CERTIFICATE-----\"", { { "0" } } },
        // A body that is not base64 never reaches the core, wrapped in lines or not.
        { "\"-----BEGIN CERTIFICATE-----\\nAAECAw**\\n-----END CERTIFICATE-----\"", {}, true },
        { "\"-----BEGIN CERTIFICATE-----\\r\\nAAEC\\r\\nAw\\r\\n-----END CERTIFICATE-----\"", {}, true },
        { "\"-----BEGIN CERTIFICATE-----AAECAw**-----END CERTIFICATE-----\"", {}, true },
        { "\"-----BEGIN CERTIFICATE-----AA-_Aw==-----END CERTIFICATE-----\"", {}, true },
        { "7", {} },
        { "null", {} },
        { "{}", {} },
    };
    for (const Case& c : cases)
    {
        SigningFixture f;
        LogCapture capture("error");
        const std::string message = "asksignaturestatus\n{\"certificates\":[" + good + "," + c.certificates + "]}";
        EXPECT_FALSE(f.session->askSignatureStatus(message.c_str(), static_cast<int>(message.size())))
            << c.certificates;
        std::vector<std::vector<std::string>> added = { { "4" } };
        added.insert(added.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(added, f.callsOf("addCertificate")) << c.certificates;
        // The state is not even asked for, so no answer can be based on part of the certificates.
        EXPECT_TRUE(f.callsOf("signatureState").empty()) << c.certificates;
        EXPECT_TRUE(f.texts().empty()) << c.certificates;
        // The number in the message counts from 0, so the second certificate is number 1.
        EXPECT_EQ(c.notBase64, capture.contains("asksignaturestatus: certificate 1 is not base64: Input data"))
            << c.certificates;
    }
}

// Every tool writes a PEM body in lines of 64 characters, with LF or CRLF.
TEST(ChildSessionSigningTest, PemBodiesWrappedInLinesAreDecoded)
{
    // Multiplying by 7 and cutting to one byte spreads the 100 values over the whole byte range,
    // including those above 127.
    std::string der;
    for (int i = 0; i < 100; ++i)
        der += static_cast<char>(i * 7);
    // 100 bytes become 136 base64 characters, which the loop below cuts into lines of 64, 64 and
    // 8.
    const std::string body = Util::base64Encode(der);
    const auto wrapped = [&](const std::string& eol)
    {
        std::string text = "-----BEGIN CERTIFICATE-----" + eol;
        for (std::size_t at = 0; at < body.size(); at += 64)
            text += body.substr(at, 64) + eol;
        return text + "-----END CERTIFICATE-----" + eol;
    };
    for (const std::string eol : { "\n", "\r\n" })
    {
        SigningFixture f;
        f.core->setSignatureState(2);
        Poco::JSON::Array::Ptr certificates = new Poco::JSON::Array();
        certificates->add(wrapped(eol));
        // Spaces and tabs within the body are skipped as well as line breaks.
        certificates->add("-----BEGIN CERTIFICATE-----\n AAEC\tAw== \n-----END CERTIFICATE-----");
        // The message is built with the JSON library because line breaks must be escaped inside a
        // JSON string.
        Poco::JSON::Object::Ptr payload = new Poco::JSON::Object();
        payload->set("certificates", certificates);
        const std::string message = "asksignaturestatus\n" + JsonUtil::objectToString(payload);
        EXPECT_TRUE(f.session->askSignatureStatus(message.c_str(), static_cast<int>(message.size())));
        const std::vector<std::vector<std::string>> sizes = { { "100" }, { "4" } };
        EXPECT_EQ(sizes, f.callsOf("addCertificate"));
        EXPECT_EQ(std::vector<std::string>{ "signaturestatus: 2" }, f.texts());
    }
}

TEST(ChildSessionSigningTest, TheCoreRefusingACertificateStopsTheRest)
{
    SigningFixture f;
    // Makes the first call fail. The refused call is still recorded, so a count of 1 proves that
    // the second certificate was not tried.
    f.core->failNext("addCertificate", "refused");
    const std::string good = "\"" + OneLineCertificate + "\"";
    const std::string message = "asksignaturestatus\n{\"certificates\":[" + good + "," + good + "]}";
    EXPECT_FALSE(f.session->askSignatureStatus(message.c_str(), static_cast<int>(message.size())));
    EXPECT_EQ(1u, f.callsOf("addCertificate").size());
    EXPECT_TRUE(f.texts().empty());
}

TEST(ChildSessionSigningTest, MalformedStatusRequestsAreLoggedAndNotAnswered)
{
    // The cases are a missing payload, broken JSON, an array in place of the object, certificates
    // that are no array, and no certificates member. A missing list is an error, unlike an empty
    // one, which is answered.
    for (const char* message : { "asksignaturestatus", "asksignaturestatus\n{", "asksignaturestatus\n[]",
                                 "asksignaturestatus\n{\"certificates\":{}}", "asksignaturestatus\n{}" })
    {
        SigningFixture f;
        LogCapture capture("error");
        // The dispatcher must catch the exception itself, since one escaping from here would fail
        // the test.
        f.handle(message);
        EXPECT_TRUE(f.texts().empty()) << message;
        EXPECT_TRUE(f.callsOf("signatureState").empty()) << message;
        EXPECT_TRUE(capture.contains("Exception while handling")) << message;
    }
}
