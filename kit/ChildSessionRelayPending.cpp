// Temporary definitions of what the callback relay calls and other areas
// are still writing: each does the least that keeps the relay whole. An
// area deletes the lines of the operations it defines in its own files.
// clang-format off

#include <string>

#include "common/Log.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"

// load
std::string getDocumentStatus(TOKitDocument&, bool) { return std::string(); }
bool ChildSession::getPartStatus() { Log::error("Failed to get part status."); return false; }
namespace Util { std::string trimmed(const std::string& text) { const auto first = text.find_first_not_of(' '); return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1); } }
namespace Protocol { std::string getTokenDigits(const std::string& text) { const auto equals = text.find('='); if (equals == std::string::npos) return std::string(); const auto end = text.find_first_not_of("0123456789", equals + 1); return text.substr(equals + 1, (end == std::string::npos ? text.size() : end) - equals - 1); } }

// session commands and services (later issues)
std::string ChildSession::getTextSelectionAs(const std::string&) { return std::string(); }
bool ChildSession::sendSlideLinks() { return true; }
