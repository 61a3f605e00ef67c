#pragma once
// File handling of the stand-in core: URLs to paths, reading and writing
// documents, the document type of an extension, UTF-8 checks and the small
// PDF that exports write.

#include <string>
#include <string_view>

namespace DocumentFiles
{
/// The local path of a "file:" URL (percent-decoded) or of an absolute path;
/// empty for anything else.
std::string pathFromUrl(const std::string& url);
/// Lower-case extension without the dot; empty when there is none.
std::string extension(const std::string& path);
/// 0 text, 1 spreadsheet, 2 presentation, 3 drawing; text for unknown extensions.
int typeFromExtension(const std::string& extension);
/// The usual extension of a document type.
std::string defaultExtension(int type);
bool isUtf8(std::string_view text);

/// The bytes of the regular file at path; anything else (a folder, FIFO or device) is refused unread.
bool readFile(const std::string& path, std::string& content, std::string& error);
/// Writes through a temporary file beside the target, so a failed write
/// leaves any earlier file whole. A nonzero renameRefusal fails the rename onto the target with it.
bool writeFile(const std::string& path, std::string_view content, std::string& error, int renameRefusal = 0);

/// A one-page-per-part PDF of the text (non-ASCII shown as '?').
std::string makePdf(const std::string& text);
} // namespace DocumentFiles
