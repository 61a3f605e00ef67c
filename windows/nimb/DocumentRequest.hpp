#pragma once
// A document the host is asked to open: what the command line, the page's "opendoc",
// the open dialog and drops hand to `openDocument`. A plain value, copied freely.

#include <string>

struct DocumentRequest
{
    /// UTF-8 display name (the file name).
    std::string name;
    /// UTF-8 URI; empty for a new document or the start page.
    std::string uri;
};

/// The request for a file: its file name, and the file URI of its absolute path.
DocumentRequest documentRequestForPath(const std::string& path);
