// ChildSession handlers that edit drawing objects directly (points, glue
// points, control points, handles, transform, crop), and the client input
// sequence that many commands carry in a trailing "sequence=<n>" token.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"

namespace
{
// Parses commands that change drawing objects and passes the values to the document. Each object
// handler checks the token count and reads its fields in one condition, so the document is reached
// only once the whole message has parsed; a failure goes through syntaxError(). Several glue point
// handlers then also ask refusedWhenReadOnly(). A trailing sequence token is merely tolerated by
// the handlers that allow it; updateInputSequence() is what records its number in the session.
bool endsWithSequence(const StringVector& tokens)
{
    // The empty test must come first: size() is unsigned, so size() - 1 would wrap round to a huge
    // index.
    return !tokens.empty() && tokens.startsWith(tokens.size() - 1, "sequence=");
}

/// Exactly expected tokens, or (when allowed) one more that is a trailing sequence token.
bool countFits(const StringVector& tokens, std::size_t expected, bool sequenceAllowed)
{
    // With expected = 5 and sequences allowed, five tokens fit, and six fit if the last starts
    // with "sequence=". Handlers put this test first in their condition, so the fixed indexes they
    // read afterwards exist.
    return tokens.size() == expected || (sequenceAllowed && tokens.size() == expected + 1 && endsWithSequence(tokens));
}

/// "id=<text>": the text read as strtoull does; not otherwise checked.
bool readId(const StringVector& tokens, std::size_t index, uint64_t& id)
{
    std::string text;
    if (!Protocol::getTokenString(tokens.view(index), "id", text))
        return false;
    // Parsing stops at the first character that is no digit: "12ab" gives 12 and "ab" gives 0. A
    // number too large for the type becomes its maximum, and none of these cases is reported as an
    // error.
    id = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

bool readInt(const StringVector& tokens, std::size_t index, const char* name, int& value)
{
    return Protocol::getTokenInteger(tokens.view(index), name, value);
}

/// "<name>=<text>" read as strtod does: 0.0 when it is not a number.
bool readCoordinate(const StringVector& tokens, std::size_t index, const char* name, double& value)
{
    std::string text;
    if (!Protocol::getTokenString(tokens.view(index), name, text))
        return false;
    // Trailing text is ignored here too, so "7abc" gives 7.0 and is not a syntax error.
    value = std::strtod(text.c_str(), nullptr);
    return true;
}

bool readText(const StringVector& tokens, std::size_t index, const char* name, std::string& value)
{
    return Protocol::getTokenString(tokens.view(index), name, value);
}

// Returns false in every case, so a handler can report the error and leave in a single return
// statement.
bool syntaxError(ChildSession& session, const std::string& keyword)
{
    session.sendTextFrameAndLogError("error: cmd=" + keyword + " kind=syntax");
    return false;
}

/// The glue point edits that a read-only view may not make.
bool refusedWhenReadOnly(ChildSession& session, const std::string& keyword)
{
    // True means refused and already answered, the opposite sense of the handlers' own result, so
    // callers turn it into false. They ask after parsing: a malformed command in a read-only view
    // is answered with kind=syntax, not kind=failure.
    if (!session.isReadOnly())
        return false;
    session.sendTextFrameAndLogError("error: cmd=" + keyword + " kind=failure");
    return true;
}
} // namespace

void ChildSession::updateInputSequence(const StringVector& tokens)
{
    // A lone token is the command keyword, which has no trailing token to look at.
    if (tokens.size() < 2)
        return;
    const std::string_view last = tokens.view(tokens.size() - 1);
    int value = 0;
    // "sequence=" is nine characters, so ten is the least that leaves room for a digit. The stored
    // number only ever rises: after 7, a late command carrying 5 leaves it at 7.
    if (last.size() >= 10 && Protocol::getTokenInteger(last, "sequence", value) && value > inputSequence)
        inputSequence = value;
}

bool ChildSession::selectObjects(const StringVector& tokens)
{
    std::string ids;
    // The ids stay one text and are not split or checked here. No sequence token is accepted, so
    // exactly two tokens are needed.
    if (!countFits(tokens, 2, false) || !readText(tokens, 1, "ids", ids))
        return syntaxError(*this, "selectobjects");
    viewDocument()->selectObjectsById(ids.c_str());
    return true;
}

bool ChildSession::setObjectPoints(const StringVector& tokens)
{
    uint64_t id = 0;
    std::string changes;
    // The changes are handed over as unparsed text. With three tokens the last must be changes
    // itself; a sequence token fits only as a fourth.
    if (!countFits(tokens, 3, true) || !readId(tokens, 1, id) || !readText(tokens, 2, "changes", changes))
        return syntaxError(*this, "setobjectpoints");
    viewDocument()->setObjectPointsTo(id, changes.c_str());
    return true;
}

bool ChildSession::setObjectGluePoint(const StringVector& tokens)
{
    uint64_t id = 0;
    int at = 0;
    double x = 0;
    double y = 0;
    // The point's position is read as floating point, unlike the whole numbers of control points,
    // handles and crop. The index is not checked for range here.
    if (!countFits(tokens, 5, true) || !readId(tokens, 1, id) || !readInt(tokens, 2, "at", at) ||
        !readCoordinate(tokens, 3, "x", x) || !readCoordinate(tokens, 4, "y", y))
        return syntaxError(*this, "setobjectgluepoint");
    viewDocument()->setGluePointTo(id, at, x, y);
    return true;
}

bool ChildSession::insertObjectGluePoint(const StringVector& tokens)
{
    const std::string keyword = "insertobjectgluepoint";
    uint64_t id = 0;
    double x = 0;
    double y = 0;
    if (!countFits(tokens, 4, false) || !readId(tokens, 1, id) || !readCoordinate(tokens, 2, "x", x) ||
        !readCoordinate(tokens, 3, "y", y))
        return syntaxError(*this, keyword);
    if (refusedWhenReadOnly(*this, keyword))
        return false;
    viewDocument()->insertGluePoint(id, x, y);
    return true;
}

bool ChildSession::deleteObjectGluePoint(const StringVector& tokens)
{
    const std::string keyword = "deleteobjectgluepoint";
    uint64_t id = 0;
    int at = 0;
    if (!countFits(tokens, 3, false) || !readId(tokens, 1, id) || !readInt(tokens, 2, "at", at))
        return syntaxError(*this, keyword);
    // Asked after parsing and before viewDocument(), so a refused command never touches the
    // document.
    if (refusedWhenReadOnly(*this, keyword))
        return false;
    viewDocument()->removeGluePoint(id, at);
    return true;
}

bool ChildSession::setObjectGluePointWayOut(const StringVector& tokens)
{
    const std::string keyword = "setobjectgluepointwayout";
    uint64_t id = 0;
    int at = 0;
    std::string way;
    // The way is forwarded as text; an unknown word is not refused at this point.
    if (!countFits(tokens, 4, false) || !readId(tokens, 1, id) || !readInt(tokens, 2, "at", at) ||
        !readText(tokens, 3, "way", way))
        return syntaxError(*this, keyword);
    if (refusedWhenReadOnly(*this, keyword))
        return false;
    viewDocument()->setGluePointWayOut(id, at, way.c_str());
    return true;
}

bool ChildSession::setObjectGluePointDistance(const StringVector& tokens)
{
    const std::string keyword = "setobjectgluepointdistance";
    uint64_t id = 0;
    int at = 0;
    std::string keeps;
    // Just the exact words "true" and "false" pass. Anything else, such as "1" or "True", is a
    // syntax error, so the comparison further down can take whatever is not "true" as false.
    if (!countFits(tokens, 4, false) || !readId(tokens, 1, id) || !readInt(tokens, 2, "at", at) ||
        !readText(tokens, 3, "keeps", keeps) || (keeps != "true" && keeps != "false"))
        return syntaxError(*this, keyword);
    if (refusedWhenReadOnly(*this, keyword))
        return false;
    viewDocument()->setGluePointDistance(id, at, keeps == "true");
    return true;
}

bool ChildSession::setObjectGluePointFrom(const StringVector& tokens)
{
    const std::string keyword = "setobjectgluepointfrom";
    uint64_t id = 0;
    int at = 0;
    std::string value;
    // Token 3 is named either down or across, and its name selects the direction. Any name other
    // than down is read as across, so a third name fails in readText() and ends as a syntax error.
    const bool down = tokens.startsWith(3, "down=");
    if (!countFits(tokens, 4, false) || !readId(tokens, 1, id) || !readInt(tokens, 2, "at", at) ||
        !readText(tokens, 3, down ? "down" : "across", value))
        return syntaxError(*this, keyword);
    if (refusedWhenReadOnly(*this, keyword))
        return false;
    viewDocument()->setGluePointFrom(id, at, down, value.c_str());
    return true;
}

bool ChildSession::setObjectTransform(const StringVector& tokens)
{
    std::string to;
    std::string as;
    // Both values are required, in this order, and travel to the core as text without being
    // interpreted.
    if (!countFits(tokens, 3, true) || !readText(tokens, 1, "to", to) || !readText(tokens, 2, "as", as))
        return syntaxError(*this, "setobjecttransform");
    viewDocument()->transformObject(to.c_str(), as.c_str());
    return true;
}

bool ChildSession::setObjectControlPoint(const StringVector& tokens)
{
    uint64_t id = 0;
    int at = 0;
    int x = 0;
    int y = 0;
    int withTheShape = 0;
    // The flag is read as an integer, so 0 and 1 are expected rather than words. Any other
    // non-zero number also counts as set, while "true" is no integer and fails.
    if (!countFits(tokens, 6, true) || !readId(tokens, 1, id) || !readInt(tokens, 2, "at", at) ||
        !readInt(tokens, 3, "x", x) || !readInt(tokens, 4, "y", y) ||
        !readInt(tokens, 5, "withtheshape", withTheShape))
        return syntaxError(*this, "setobjectcontrolpoint");
    viewDocument()->setControlPointTo(id, at, x, y, withTheShape != 0);
    return true;
}

bool ChildSession::setObjectHandle(const StringVector& tokens)
{
    // Ortho is optional and sits where a sequence token could also stand, so its name has to be
    // tested before the count. Nine tokens ending in "ortho=1" give an expected count of 9; nine
    // ending in "sequence=4" give 8 plus the sequence. With both, ortho comes first and the count
    // is ten. When ortho is absent, the value stays 0 and the core gets false.
    const bool hasOrtho = tokens.size() >= 9 && tokens.startsWith(8, "ortho=");
    uint64_t id = 0;
    int kind = 0;
    int polygon = 0;
    int point = 0;
    int at = 0;
    int x = 0;
    int y = 0;
    int ortho = 0;
    if (!countFits(tokens, hasOrtho ? 9 : 8, true) || !readId(tokens, 1, id) || !readInt(tokens, 2, "kind", kind) ||
        !readInt(tokens, 3, "polygon", polygon) || !readInt(tokens, 4, "point", point) ||
        !readInt(tokens, 5, "at", at) || !readInt(tokens, 6, "x", x) || !readInt(tokens, 7, "y", y) ||
        (hasOrtho && !readInt(tokens, 8, "ortho", ortho)))
        return syntaxError(*this, "setobjecthandle");
    viewDocument()->setHandleTo(id, kind, polygon, point, at, x, y, ortho != 0);
    return true;
}

bool ChildSession::cropObject(const StringVector& tokens)
{
    uint64_t id = 0;
    int x1 = 0;
    int y1 = 0;
    int x2 = 0;
    int y2 = 0;
    // The two corners are passed on in the order sent; they are neither sorted nor compared, so x1
    // may exceed x2.
    if (!countFits(tokens, 6, true) || !readId(tokens, 1, id) || !readInt(tokens, 2, "x1", x1) ||
        !readInt(tokens, 3, "y1", y1) || !readInt(tokens, 4, "x2", x2) || !readInt(tokens, 5, "y2", y2))
        return syntaxError(*this, "cropobject");
    viewDocument()->cropObjectTo(id, x1, y1, x2, y2);
    return true;
}
