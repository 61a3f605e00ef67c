// The stand-in document's drawing objects (recorded only), part and page
// queries, clipboard, inserted files, slide links, signing and accessibility.

#include "platform/officecore/StandInDocument.hpp"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <sstream>

#include "platform/officecore/CoreArguments.hpp"
#include "platform/officecore/DocumentFiles.hpp"
#include "platform/officecore/OfficeCoreTesting.hpp"
#include "platform/officecore/StandInOffice.hpp"

using CoreArguments::str;
using CoreArguments::parseIndex;

// Drawing objects: the stand-in has none; the calls are recorded.

void StandInDocument::selectObjectsById(const char* ids) { _office.callLog().add("selectObjectsById", ids); }

void StandInDocument::setObjectPointsTo(std::uint64_t id, const char* changes)
{
    // The id is not looked up: recording is all that happens, so an unknown id is no error.
    _office.callLog().add("setObjectPointsTo", static_cast<unsigned long long>(id), changes);
}

void StandInDocument::setGluePointTo(std::uint64_t id, int at, double x, double y)
{
    _office.callLog().add("setGluePointTo", static_cast<unsigned long long>(id), at, x, y);
}

void StandInDocument::insertGluePoint(std::uint64_t id, double x, double y)
{
    _office.callLog().add("insertGluePoint", static_cast<unsigned long long>(id), x, y);
}

void StandInDocument::removeGluePoint(std::uint64_t id, int at)
{
    _office.callLog().add("removeGluePoint", static_cast<unsigned long long>(id), at);
}

void StandInDocument::setGluePointWayOut(std::uint64_t id, int at, const char* way)
{
    _office.callLog().add("setGluePointWayOut", static_cast<unsigned long long>(id), at, way);
}

void StandInDocument::setGluePointDistance(std::uint64_t id, int at, bool keeps)
{
    _office.callLog().add("setGluePointDistance", static_cast<unsigned long long>(id), at, keeps);
}

void StandInDocument::setGluePointFrom(std::uint64_t id, int at, bool down, const char* value)
{
    _office.callLog().add("setGluePointFrom", static_cast<unsigned long long>(id), at, down, value);
}

void StandInDocument::transformObject(const char* to, const char* as)
{
    _office.callLog().add("transformObject", to, as);
}

void StandInDocument::setControlPointTo(std::uint64_t id, int at, int x, int y, bool withTheShape)
{
    _office.callLog().add("setControlPointTo", static_cast<unsigned long long>(id), at, x, y, withTheShape);
}

void StandInDocument::setHandleTo(std::uint64_t id, int kind, int polygon, int point, int at, int x, int y,
                                  bool ortho)
{
    _office.callLog().add("setHandleTo", static_cast<unsigned long long>(id), kind, polygon, point, at, x, y, ortho);
}

void StandInDocument::cropObjectTo(std::uint64_t id, int x1, int y1, int x2, int y2)
{
    _office.callLog().add("cropObjectTo", static_cast<unsigned long long>(id), x1, y1, x2, y2);
}

// Further queries

std::string StandInDocument::partInfo(int part)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("partInfo", part);
    // An index outside the document gives an empty string, not an empty JSON object.
    if (part < 0 || part >= _model.partCount())
        return std::string();
    const View* view = current();
    // "Selected" means that the current view stands in this part. Without a view the part is
    // unselected and the mode is 0.
    const bool selected = view && view->part == part;
    // Names count from 1 while indexes count from 0: part 0 is called "Part 1".
    return "{\"visible\":\"1\",\"selected\":\"" + std::string(selected ? "1" : "0") + "\",\"name\":\"Part " +
           std::to_string(part + 1) + "\",\"mode\":" + std::to_string(view ? view->mode : 0) +
           ",\"partHasComments\":false}";
}

std::string StandInDocument::pageRectangles()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("pageRectangles");
    // A scripted answer goes before the type check, so a test can set one for any kind of
    // document.
    if (const std::optional<std::string> answer = _office.scriptedDocumentAnswer("pageRectangles"))
        return *answer;
    // Only text documents, type 0, have page rectangles; each part is one page, placed at its
    // partTop().
    if (_model.type() != 0)
        return std::string();
    std::string rectangles;
    // Entries are separated by "; " with none in front of the first.
    for (int i = 0; i < _model.partCount(); ++i)
        rectangles += (i ? "; " : "") +
                      TwipRect{ 0, _model.partTop(i), _model.pageWidth(), _model.partHeight(i) }.toString();
    return rectangles;
}

void StandInDocument::dataArea(int part, int& lastColumn, int& lastRow)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("dataArea", part);
    // Both results are set before the range check, so an unknown part reports 0 and 0 instead of
    // leaving the caller's variables as they were.
    lastColumn = 0;
    lastRow = 0;
    if (part < 0 || part >= _model.partCount())
        return;
    const std::vector<std::u32string>& lines = _model.lines(part);
    // Lines are rows and tabs separate columns; both results are the last index, not a count. The
    // lines "a", tab, "b", tab, "c" and then "d" give row 1 and column 2.
    lastRow = static_cast<int>(lines.size()) - 1;
    for (const std::u32string& line : lines)
        lastColumn = std::max(lastColumn, static_cast<int>(std::count(line.begin(), line.end(), U'\t')));
}

std::string StandInDocument::presentationInfo()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("presentationInfo");
    if (std::optional<std::string> scripted = _office.scriptedDocumentAnswer("presentationInfo"))
        return *scripted;
    // Only presentations, type 2, have slides to describe; other types give an empty string unless
    // an answer was scripted.
    if (_model.type() != 2)
        return std::string();
    std::string slides;
    // The hash is made from the slide's text, so it changes with an edit and two slides with the
    // same text share it. std::hash promises equal values within one run of the program only, so
    // it should not be stored.
    for (int i = 0; i < _model.partCount(); ++i)
        slides += std::string(i ? "," : "") + "{\"index\":" + std::to_string(i) + ",\"name\":\"Slide " +
                  std::to_string(i + 1) + "\",\"hash\":\"" +
                  std::to_string(std::hash<std::string>()(_model.part(i))) + "\"}";
    return "{\"slides\":[" + slides + "]}";
}

void StandInDocument::setWindowTextSelection(unsigned windowId, bool swap, int x, int y)
{
    _office.callLog().add("setWindowTextSelection", windowId, swap, x, y);
}

void StandInDocument::setInPlaceObjectArea(int x, int y, int width, int height)
{
    _office.callLog().add("setInPlaceObjectArea", x, y, width, height);
}

void StandInDocument::sendWindowGesture(unsigned windowId, const char* type, int x, int y, int offset)
{
    _office.callLog().add("sendWindowGesture", windowId, type, x, y, offset);
}

bool StandInDocument::getClipboard(const char** mimeTypes, std::vector<std::string>& outMimeTypes,
                                   std::vector<std::vector<char>>& outContents, bool viewClipboard)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    // The list itself is not recorded, only whether one was given.
    _office.callLog().add("getClipboard", mimeTypes ? "(list)" : "(all)", viewClipboard);
    const View* view = current();
    // The office-wide clipboard answers unless the view's own was asked for and there is a view to
    // ask.
    if (!viewClipboard || view == nullptr)
        return _office.getClipboard(mimeTypes, outMimeTypes, outContents);
    return Clipboard::fill(view->clipboard, mimeTypes, outMimeTypes, outContents);
}

bool StandInDocument::setClipboard(std::size_t count, const char** mimeTypes, const std::size_t* sizes,
                                   const char** contents)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("setClipboard", count);
    std::string error;
    View* view = current();
    // The arrays may be null when count is 0; such a call just empties the clipboard.
    if (_office.takeFailure("setClipboard", error) || view == nullptr ||
        (count > 0 && (mimeTypes == nullptr || sizes == nullptr || contents == nullptr)))
    {
        _office.setLastError(error.empty() ? "Cannot set the clipboard" : error);
        return false;
    }
    // Cleared after all checks, so a failed call leaves the earlier content in place.
    view->clipboard.clear();
    // Each content is copied by its given size and not up to a zero byte, so binary data survives.
    // Each contents pointer must cover as many bytes as its size says.
    for (std::size_t i = 0; i < count; ++i)
        view->clipboard.push_back(ClipboardEntry{ str(mimeTypes[i]), std::string(contents[i], sizes[i]) });
    return true;
}

std::size_t StandInDocument::insertFiles(const char* const* urls, std::size_t count)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("insertFiles", count);
    std::string error;
    View* view = current();
    // Editing rights are checked here as well as in replaceSelection(), since otherwise files
    // would be counted as inserted though nothing changed.
    if (_office.takeFailure("insertFiles", error) || view == nullptr || urls == nullptr || !editable(*view))
        return 0;
    std::size_t inserted = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        // The file is read to find out whether it can be; its content is not used. For
        // "/tmp/pic.png" the text becomes "[pic.png]". The cursor ends behind it, so further files
        // follow in the order given.
        const std::string path = DocumentFiles::pathFromUrl(str(urls[i]));
        std::string content;
        // A file that cannot be found or read is skipped and the rest still go in; the returned
        // count tells how many did.
        if (path.empty() || !DocumentFiles::readFile(path, content, error))
            continue;
        // the stand-in shows an inserted file as its name in brackets
        replaceSelection(*view, "[" + path.substr(path.rfind('/') + 1) + "]");
        ++inserted;
    }
    return inserted;
}

bool StandInDocument::importSlides(const char* sourceUrl, const char* descriptionJson)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("importSlides", sourceUrl, descriptionJson);
    std::string error;
    std::string content;
    const std::string path = DocumentFiles::pathFromUrl(str(sourceUrl));
    // Tested before takeFailure(), so a planned failure is not used up by a read-only view.
    if (!currentEditable())
    {
        _office.setLastError("Cannot import slides: the view is read-only");
        return false;
    }
    // The tests run from left to right: the path must be there before it is read, and the content
    // read before it is checked as UTF-8.
    if (_office.takeFailure("importSlides", error) || _model.type() != 2 || path.empty() ||
        !DocumentFiles::readFile(path, content, error) || !DocumentFiles::isUtf8(content))
    {
        _office.setLastError(error.empty() ? "Cannot import slides" : error);
        return false;
    }
    // The source is split into slides by the same model class as the open document.
    const TextModel source(2, content);
    std::vector<std::string> parts;
    // Without "at" in the description the slides go to the end.
    int at = _model.partCount();
    // Parsing and the typed getters throw on malformed JSON or wrong types. All of it happens
    // before the document is touched, so a bad description changes nothing.
    try
    {
        Poco::JSON::Parser parser;
        const auto description = parser.parse(str(descriptionJson)).extract<Poco::JSON::Object::Ptr>();
        if (description->has("at"))
            at = description->getValue<int>("at");
        // getArray() gives a null pointer when "slides" is absent, which leaves the list empty.
        if (const auto slides = description->getArray("slides"))
            for (std::size_t i = 0; i < slides->size(); ++i)
            {
                const int slide = slides->getElement<int>(static_cast<unsigned>(i)); // numbered from 1
                // Numbers outside the source are passed over; order and repeats are kept. With
                // three source slides, the list 3, 1, 7 brings in the third and then the first.
                if (slide >= 1 && slide <= source.partCount())
                    parts.push_back(source.part(slide - 1));
            }
    }
    catch (const std::exception&)
    {
        _office.setLastError("Cannot read the slide import description");
        return false;
    }
    // An empty choice means all slides. This also applies when the list held nothing but numbers
    // out of range.
    if (parts.empty())
        for (int i = 0; i < source.partCount(); ++i)
            parts.push_back(source.part(i));
    // Taken once all checks have passed and before the insertion, so the whole import is a single
    // undo step.
    rememberForUndo();
    _model.insertParts(at, parts);
    emitAll(KIT_CALLBACK_INVALIDATE_TILES, "EMPTY, 0, 0");
    notifyModified(true);
    // Inserted slides change the slide list, so clients are told that it needs fetching again.
    emitAll(KIT_CALLBACK_PRESENTATION_INFO, "");
    return true;
}

bool StandInDocument::exportSlides(const char* pageList, const char* targetUrl)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("exportSlides", pageList, targetUrl);
    std::string error;
    const std::string path = DocumentFiles::pathFromUrl(str(targetUrl));
    if (_office.takeFailure("exportSlides", error) || path.empty())
        return false;
    std::vector<std::string> parts;
    std::istringstream list(str(pageList));
    std::string entry;
    // The list is split at commas and empty entries are skipped, so "0,,2" names two slides. The
    // parsed index goes to part() as it is, without the minus one that importSlides() needs.
    while (std::getline(list, entry, ','))
    {
        int index = 0;
        if (entry.empty())
            continue;
        // One bad entry ends the export before the target file is written.
        if (!parseIndex(entry.c_str(), _model.partCount(), index))
            return false; // slide identifiers are unknown to the stand-in
        parts.push_back(_model.part(index));
    }
    // An empty list, or one of commas alone, exports the whole document.
    if (parts.empty())
        for (int i = 0; i < _model.partCount(); ++i)
            parts.push_back(_model.part(i));
    std::string content;
    // A form feed on a line of its own stands between slides, not before the first or after the
    // last.
    for (std::size_t i = 0; i < parts.size(); ++i)
        content += (i ? "\n\f\n" : "") + parts[i];
    return DocumentFiles::writeFile(path, content, error);
}

std::string StandInDocument::slideLinks()
{
    _office.callLog().add("slideLinks");
    return _office.slideLinkAnswers().links;
}

int StandInDocument::refreshSlideSource(const char* source, const char* fileUrl, const char* time,
                                        std::string& notUpdatedJson, const char* partId)
{
    _office.callLog().add("refreshSlideSource", source, fileUrl, time, partId);
    // Both results come from one copy of the answers, so they belong together. The arguments are
    // recorded and do not influence them.
    const SlideLinkAnswers answers = _office.slideLinkAnswers();
    notUpdatedJson = answers.notUpdated;
    return answers.refreshCount;
}

int StandInDocument::refreshSlideSection(const char* source, const char* section, const char* fileUrl,
                                         const char* time, const char* sectionName)
{
    _office.callLog().add("refreshSlideSection", source, section, fileUrl, time, sectionName);
    return _office.slideLinkAnswers().refreshCount;
}

bool StandInDocument::breakSlideLink(const char* partId)
{
    _office.callLog().add("breakSlideLink", partId);
    // The answer is the one set in the office and does not depend on partId; no link is looked up.
    return _office.slideLinkAnswers().broken;
}

bool StandInDocument::breakSectionLinks(const char* section, bool slides)
{
    _office.callLog().add("breakSectionLinks", section, slides);
    return _office.slideLinkAnswers().broken;
}

bool StandInDocument::addCertificate(const unsigned char* der, std::size_t size)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("addCertificate", size);
    std::string error;
    if (_office.takeFailure("addCertificate", error) || der == nullptr || size == 0)
        return false;
    // Certificates are counted, not kept or parsed: any non-empty data is accepted.
    ++_certificates;
    return true;
}

int StandInDocument::signatureState()
{
    _office.callLog().add("signatureState");
    return _office.signatureState();
}

std::string StandInDocument::a11yFocusedParagraph()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("a11yFocusedParagraph");
    const View* view = current();
    if (view == nullptr)
        return std::string();
    // A paragraph is one line of the part. In "ab", newline, "cd" with the cursor at 4, the line
    // is 1, its offsets run from 3 to 5, and the result is "cd".
    const int line = _model.lineColumn(view->part, view->cursor).line;
    const std::size_t from = _model.offsetOf(view->part, line, 0);
    // As for the End key, the oversized column stands for the end of the line.
    const std::size_t to = _model.offsetOf(view->part, line, 1 << 30);
    return _model.part(view->part).substr(from, to - from);
}

int StandInDocument::a11yCaretPosition()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("a11yCaretPosition");
    const View* view = current();
    // The position is the column within the focused paragraph, to be read together with
    // a11yFocusedParagraph(); -1 tells that there is no view.
    return view ? _model.lineColumn(view->part, view->cursor).column : -1;
}

bool StandInDocument::setA11yCaretInCell(int row, int column, bool end)
{
    _office.callLog().add("setA11yCaretInCell", row, column, end);
    // Only a document of type 1 reports success. The cursor is not moved, and row and column are
    // not checked.
    return _model.type() == 1;
}
