#pragma once
// The core's structure of a document as it holds it (not as last saved), for a
// session's structure reads. Runs on "qvkit_runloop".

#include <string>

class ChildSession;
class TOKit;

/// What the core tells of the structure of session's document now, for filter: read from a copy
/// written below the jail and removed at once; empty when it cannot be read.
std::string heldDocumentStructure(ChildSession& session, TOKit& office, const std::string& filter);
