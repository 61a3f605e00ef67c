#pragma once
// The document status: the JSON text that tells a client what kind of
// document it has and how it is laid out, built from the office document on
// "qvkit_runloop" (the caller has made its view current).

#include <string>

class TOKitDocument;

/// "text", "spreadsheet", "presentation", "drawing", or "other-<type>".
std::string getDocumentTypeAsString(int type);

/// The status text; the resized variant carries "currentpageresized" and no
/// per-type details. Throws when the core's part or page JSON is malformed.
std::string getDocumentStatus(TOKitDocument& document, bool currentPageResized);
