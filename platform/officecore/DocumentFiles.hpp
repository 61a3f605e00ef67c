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
/// Writes the file as the user's file (see Platform::UserFileWriter): an existing one in place, with its
/// links, mode, owner and attributes; a failed write leaves it whole. A nonzero refusal fails the last
/// step, the write onto the target, with that errno.
bool writeFile(const std::string& path, std::string_view content, std::string& error, int refusal = 0);

/// A one-page-per-part PDF of the text (non-ASCII shown as '?').
std::string makePdf(const std::string& text);
} // namespace DocumentFiles
