// Temporary definitions of what the callback relay calls and other areas
// are still writing: each does the least that keeps the relay whole. An
// area deletes the lines of the operations it defines in its own files.
// clang-format off

#include <string>

#include "common/Log.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"


// session commands and services (later issues)
std::string ChildSession::getTextSelectionAs(const std::string&) { return std::string(); }
bool ChildSession::sendSlideLinks() { return true; }
