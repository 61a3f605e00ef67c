// Temporary definitions of the handlers that are still being written: each
// answers as an unknown command does (handled, no reply). An area deletes the
// lines of the operations it defines in its own file.
// clang-format off

#include <string>

#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"

// session commands and services (later issues)
bool ChildSession::unoSignatureCommand(const std::string&) { return true; }
bool ChildSession::selectText(const StringVector&, QvkEventTargetEnum) { return true; }
bool ChildSession::selectGraphic(const StringVector&) { return true; }
bool ChildSession::setInPlaceObjectArea(const StringVector&) { return true; }
bool ChildSession::resetSelection(const StringVector&) { return true; }
bool ChildSession::saveAs(const StringVector&) { return true; }
bool ChildSession::exportAs(const StringVector&) { return true; }
bool ChildSession::sendWindowCommand(const StringVector&) { return true; }
bool ChildSession::askSignatureStatus(const char*, int) { return true; }
bool ChildSession::renderShapeSelection(const StringVector&) { return true; }
bool ChildSession::setTextCursor(const StringVector&) { return true; }
bool ChildSession::completeFunction(const StringVector&) { return true; }
