#pragma once
// The parts of the URI with which a client asks for a document: decoded path
// segments, query parameters and the named fields, with the document URI that
// the server relies on; and the public URI and document key of a document. A
// plain value: built on the handshake's thread, copied by its later holders.

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "common/StringVector.hpp"

namespace Poco
{
class URI;
}

class RequestDetails
{
public:
    enum class Field : uint8_t
    {
        Type,
        DocumentURI,
        WOPISrc,
        Compat,
        CompatToken1,
        CompatToken2,
        CompatToken3
    };

    /// Throws the URI library's exception for a text that is no URI.
    explicit RequestDetails(std::string uri);

    /// The field's text; empty when it was never set.
    std::string getField(Field field) const { return _fields[static_cast<std::size_t>(field)]; }

    const std::string& getURI() const { return _uriString; }
    const StringVector& getPathSegments() const { return _pathSegs; }
    /// The query parameter's value; empty when absent.
    std::string getParam(const std::string& name) const;
    const std::map<std::string, std::string>& getDocumentURIParams() const { return _docUriParams; }

    /// The document key of this request's document URI.
    std::string getDocKey() const;

    /// The public URI of a document URI text. Throws std::runtime_error
    /// "Invalid URI." for an empty path, and the URI library's exceptions.
    static Poco::URI sanitizeURI(const std::string& uri);
    /// The public URI of a local path; throws as sanitizeURI.
    static Poco::URI sanitizeLocalPath(const std::string& path);
    /// The public URI's path, percent-encoded: the key of the broker registry. A local
    /// file's path has its links resolved, so that one file has one key whatever name
    /// (a link to it or to a folder on its way) reaches it.
    static std::string getDocKey(const Poco::URI& uri);
    /// True when two document keys name one document: equal, or one local file (hard links).
    static bool isSameDocument(const std::string& docKeyA, const std::string& docKeyB);

private:
    void setField(Field field, std::string value) { _fields[static_cast<std::size_t>(field)] = std::move(value); }
    void processURI();
    void setDocumentURI(const std::string& remainder);
    void setSocketDocumentURI();
    void setCompat(const std::string& remainder, bool socketForm);

    std::string _uriString;
    StringVector _pathSegs;
    std::map<std::string, std::string> _params;
    std::map<std::string, std::string> _docUriParams;
    std::array<std::string, 7> _fields;
};
