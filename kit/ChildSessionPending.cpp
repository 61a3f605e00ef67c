// Temporary definitions of the handlers that are still being written: each
// answers as an unknown command does (handled, no reply). An area deletes the
// lines of the operations it defines in its own file.
// clang-format off

#include <string>
#include <vector>

#include <Poco/Path.h>

#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"

// handlers1
bool ChildSession::getCommandValues(const StringVector&) { return true; }
bool ChildSession::setClientPart(const StringVector&) { return true; }
bool ChildSession::selectClientPart(const StringVector&) { return true; }
bool ChildSession::moveSelectedClientParts(const StringVector&) { return true; }
bool ChildSession::setPage(const StringVector&) { return true; }
bool ChildSession::getStatus() { return true; }
bool ChildSession::getChildId() { return true; }
bool ChildSession::clientZoom(const StringVector&) { return true; }
bool ChildSession::setClientVisibleArea(const StringVector&) { return true; }
bool ChildSession::outlineState(const StringVector&) { return true; }
bool ChildSession::reportMousePointer(const StringVector&) { return true; }
bool ChildSession::renderWindow(const StringVector&) { return true; }
bool ChildSession::resizeWindow(const StringVector&) { return true; }
bool ChildSession::renderTileToPng(int, int, int, int, int, int, const std::string&, bool, std::vector<char>&) { return false; }

// handlers2
bool ChildSession::dialogEvent(const StringVector&) { return true; }
bool ChildSession::editWithPassword(const StringVector&) { return true; }
bool ChildSession::renderSlide(const StringVector&) { return true; }
bool ChildSession::selectObjects(const StringVector&) { return true; }
bool ChildSession::setObjectPoints(const StringVector&) { return true; }
bool ChildSession::setObjectGluePoint(const StringVector&) { return true; }
bool ChildSession::insertObjectGluePoint(const StringVector&) { return true; }
bool ChildSession::deleteObjectGluePoint(const StringVector&) { return true; }
bool ChildSession::setObjectGluePointWayOut(const StringVector&) { return true; }
bool ChildSession::setObjectGluePointDistance(const StringVector&) { return true; }
bool ChildSession::setObjectGluePointFrom(const StringVector&) { return true; }
bool ChildSession::setObjectTransform(const StringVector&) { return true; }
bool ChildSession::setObjectControlPoint(const StringVector&) { return true; }
bool ChildSession::setObjectHandle(const StringVector&) { return true; }
bool ChildSession::cropObject(const StringVector&) { return true; }
void ChildSession::updateInputSequence(const StringVector&) {}

// desktop host
namespace Desktop { Poco::Path getUserConfigPath(); }
Poco::Path Desktop::getUserConfigPath() { return Poco::Path::forDirectory(Poco::Path::temp() + "settings/userconfig/"); }

// session commands and services (later issues)
bool ChildSession::getTextSelection(const StringVector&) { return true; }
bool ChildSession::getClipboard(const StringVector&) { return true; }
bool ChildSession::setClipboard(const StringVector&) { return true; }
bool ChildSession::paste(const char*, int, const StringVector&) { return true; }
bool ChildSession::insertFile(const StringVector&) { return true; }
bool ChildSession::insertFileList(const char*, int, const StringVector&) { return true; }
bool ChildSession::slideImportInsert(const StringVector&) { return true; }
bool ChildSession::slideLink(const StringVector&) { return true; }
bool ChildSession::keyEvent(const StringVector&, QvkEventTargetEnum) { return true; }
bool ChildSession::extTextInputEvent(const StringVector&) { return true; }
bool ChildSession::mouseEvent(const StringVector&, QvkEventTargetEnum) { return true; }
bool ChildSession::gestureEvent(const StringVector&) { return true; }
bool ChildSession::unoCommand(const StringVector&) { return true; }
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
bool ChildSession::removeTextContext(const StringVector&) { return true; }
bool ChildSession::setTextCursor(const StringVector&) { return true; }
bool ChildSession::completeFunction(const StringVector&) { return true; }
bool ChildSession::formFieldEvent(const char*, int, const StringVector&) { return true; }
bool ChildSession::contentControlEvent(const StringVector&) { return true; }
bool ChildSession::filePickerResult(const StringVector&) { return true; }
bool ChildSession::renderSearchResult(const char*, int, const StringVector&) { return true; }
bool ChildSession::setAccessibilityState(bool) { return true; }
bool ChildSession::notifyFirstTileSent() { return true; }
bool ChildSession::getA11yFocusedParagraph() { return true; }
bool ChildSession::getA11yCaretPosition() { return true; }
bool ChildSession::setA11yCaretInCell(const StringVector&) { return true; }
bool ChildSession::exportSlides(const StringVector&) { return true; }
bool ChildSession::getPresentationInfo() { return true; }
bool ChildSession::executeScript(const char*, int, const StringVector&) { return true; }
bool ChildSession::proxyReturn(const char*, int) { return true; }
bool ChildSession::getSlideSections() { return true; }
