#pragma once
// Turns a document request into a tab of the right kind and window, on "main".

struct DocumentRequest;

/// type is a TabType: File and NewDocument go to the last document window (or a new
/// one), Welcome to a popup, Starter to an overlapped window of its own.
void openDocument(const DocumentRequest& request, int type);
