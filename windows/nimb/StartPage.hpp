#pragma once
// What the host does for the tabs it makes and for the start page: tab records with
// their view ids and kinds, the application document ids, the kind of a file by its
// name, and new documents copied from templates. "main" only.

#include <string>

struct DocumentRequest;
struct DocumentTab;
struct WindowState;

/// A new tab record in gTabs with the next view id (the first is 1), appended to the
/// window's order; no socket and no application document id yet.
DocumentTab& addTab(WindowState& window, const DocumentRequest& request, int type);

/// The next application document id, its registry entry allocated: (seconds mod 100)
/// + 42 at first, then one more each time. Shared by every place that gives a tab an id.
unsigned newAppDocId();

/// "writer", "calc", "impress", "draw" or "other", by the file name's extension.
std::string documentKind(const std::string& fileName);

/// Copies a template (kind 0 to 3's built-in one, or templateName below the program's
/// "../mirl/") to a new file in the documents folder and returns its path; empty when
/// nothing was made.
std::u16string createDocumentFromTemplate(int kind, std::string templateName, std::string baseName);
