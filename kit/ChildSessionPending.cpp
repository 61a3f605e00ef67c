// Temporary definitions of the handlers that are still being written: each
// answers as an unknown command does (handled, no reply). An area deletes the
// lines of the operations it defines in its own file.
// clang-format off

#include <string>

#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"

// session commands and services (later issues)
bool ChildSession::getTextSelection(const StringVector&) { return true; }
bool ChildSession::getClipboard(const StringVector&) { return true; }
bool ChildSession::setClipboard(const StringVector&) { return true; }
bool ChildSession::paste(const char*, int, const StringVector&) { return true; }
bool ChildSession::insertFile(const StringVector&) { return true; }
bool ChildSession::insertFileList(const char*, int, const StringVector&) { return true; }
bool ChildSession::slideImportInsert(const StringVector&) { return true; }
bool ChildSession::slideLink(const StringVector&) { return true; }
bool ChildSession::mouseEvent(const StringVector&, QvkEventTargetEnum) { return true; }
bool ChildSession::gestureEvent(const StringVector&) { return true; }

// clipboard file insertion (later issue): no files inserted, so the paste is posted
bool ChildSession::insertFilesFromClipboard() { return false; }
