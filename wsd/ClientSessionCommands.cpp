// The page's view and document commands that the server handles or checks
// itself before the kit sees them: saving, closing, the visible area, zoom
// and parts, tile acknowledgements, views, renaming, tokens, slide links
// and scripts. Called by the dispatcher on the broker's thread.
#include <algorithm>
#include <chrono>
#include <string_view>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "common/Uri.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"

namespace
{
bool getInteger(const StringVector& tokens, std::size_t index, std::string_view name, int& value)
{
    return Protocol::getTokenInteger(tokens.view(index), name, value);
}

/// A "part=" that names a part by number or by its braced GUID.
bool getPart(const StringVector& tokens, std::size_t index, std::string& part)
{
    // The part stays a string because a GUID has no integer form. A token with the right name
    // still fails when its value is neither form.
    return Protocol::getTokenString(tokens.view(index), "part", part) && Util::isNumericOrGuid(part);
}

/// A leading number, 0 when there is none.
int leadingInteger(std::string_view text)
{
    std::size_t pos = 0;
    const auto [value, status] = Util::parseInt32(text, pos);
    // Accepts a number followed by other text as well as a whole one, relying on the order of the
    // status values: "12abc" gives 12, "abc" gives 0.
    return status <= Util::ParseTrailing ? value : 0;
}

} // namespace

// Returns false in every case, so a handler can refuse and leave in one statement. Callers must do
// that before they touch the document or forward the message; the page receives an error naming
// the command with kind "notallowed".
bool ClientSession::refuseToReader(std::string_view command)
{
    Log::warn(getName(), ": Session [", getId(), "] may not change the document: refusing ", command);
    sendTextFrameAndLogError(Protocol::makeErrorMessage(command, "notallowed"));
    return false;
}

bool ClientSession::handleCloseDocument(std::string_view, const std::string&, const StringVector&,
                                        const std::shared_ptr<DocumentBroker>& docBroker)
{
    // Closing ends everybody's document and drops their unsaved edits.
    if (!mayChangeDocument())
        return refuseToReader("closedocument");
    // Without a change in storage the command has no effect here, yet it still counts as handled
    // and returns true.
    if (docBroker->isDocumentChangedInStorage())
    {
        Log::debug(getName(), ": Document marked as changed in storage and user [", userId(), ", ", userName(),
                   "] wants to refresh the document for all.");
        // The stop reason carries the name of the user who asked, after the word
        // "documentconflict".
        docBroker->stop("documentconflict " + userName());
    }
    return true;
}

bool ClientSession::handleVersionRestore(std::string_view, const std::string&, const StringVector& tokens,
                                         const std::shared_ptr<DocumentBroker>& docBroker)
{
    // Only the "prerestore" form does anything; other forms fall through silently. The result is
    // false on each path, so it doesn't tell whether the document was closed.
    if (tokens.size() >= 2 && tokens.equals(1, "prerestore"))
    {
        if (!mayChangeDocument())
            return refuseToReader("versionrestore");
        docBroker->closeDocument("versionrestore: prerestore_ack");
    }
    return false;
}

// Checks storage permission first, then reads the options, then looks at the password lock, and
// only then hands the save to the broker. It returns false even when the save was passed on, so
// the result says nothing about success.
bool ClientSession::handleSave(std::string_view, const std::string&, const StringVector& tokens,
                               const std::shared_ptr<DocumentBroker>& docBroker)
{
    if (!isWritable())
    {
        Log::warn(getName(), ": Session [", getId(), "] on document [", docBroker->getDocKey(),
                  "] has no write permissions in Storage and cannot save.");
        sendTextFrameAndLogError("error: cmd=save kind=savefailed");
        return false;
    }

    int dontTerminateEdit = 1;
    int dontSaveIfUnmodified = 1;
    std::string extendedData;
    // The options are matched by name, so they may come in any order within the first three
    // places. For example, "save dontSaveIfUnmodified=0" leaves dontTerminateEdit at 1 and calls
    // manualSave with true and false.
    for (std::size_t index = 1; index <= 3; ++index)
    {
        const StringVector pair = StringVector::tokenize(tokens[index], '=');
        // A token that doesn't split into exactly two pieces is skipped and the default stands. A
        // literal '=' inside extendedData would make a third piece, so the page has to send it
        // percent-encoded.
        if (pair.size() != 2)
            continue;
        if (pair.equals(0, "dontTerminateEdit"))
            dontTerminateEdit = leadingInteger(pair.view(1));
        else if (pair.equals(0, "dontSaveIfUnmodified"))
            dontSaveIfUnmodified = leadingInteger(pair.view(1));
        else if (pair.equals(0, "extendedData"))
            extendedData = Uri::decode(pair[1]);
    }

    if (isLockedByPassword())
    {
        Log::info(getName(), ": Session [", getId(), "] on document [", docBroker->getDocKey(),
                  "] is locked by the password to modify and the document is unmodified.");
        // manualSave isn't reached on this path, so the page is given a result in the form of a
        // save command's answer: unsuccessful, with the value "unmodified".
        sendTextFrame("unocommandresult: {\"commandName\":\".uno:Save\",\"success\":false,"
                      "\"result\":{\"type\":\"string\",\"value\":\"unmodified\"}}");
        return false;
    }
    docBroker->manualSave(client_from_this(), dontTerminateEdit != 0, dontSaveIfUnmodified != 0, extendedData);
    return false;
}

bool ClientSession::handleSaveToStorage(std::string_view, const std::string&, const StringVector& tokens,
                                        const std::shared_ptr<DocumentBroker>& docBroker)
{
    // Saving is forced unless the page says otherwise: only a readable "force=0" turns it off.
    int force = 1;
    if (tokens.size() >= 2)
        getInteger(tokens, 1, "force", force);
    docBroker->saveToStorage(client_from_this(), force != 0);
    return false;
}

bool ClientSession::handleClientVisibleArea(std::string_view message, const std::string& firstLine,
                                            const StringVector& tokens,
                                            const std::shared_ptr<DocumentBroker>& docBroker)
{
    int x = 0, y = 0, width = 0, height = 0, splitX = 0, splitY = 0;
    // The token count includes the command name: four values make five tokens, and the two split
    // positions make seven. With six tokens the message is refused, since one split position
    // without the other has no use.
    const bool area = (tokens.size() == 5 || tokens.size() == 7) && getInteger(tokens, 1, "x", x)
                      && getInteger(tokens, 2, "y", y) && getInteger(tokens, 3, "width", width)
                      && getInteger(tokens, 4, "height", height);
    const bool split = tokens.size() == 5 || (getInteger(tokens, 5, "splitx", splitX)
                                              && getInteger(tokens, 6, "splity", splitY));
    if (!area || !split)
    {
        logSyntaxErrorDetails(tokens, firstLine);
        return true;
    }
    // The short form leaves the stored split positions as they were; only the long form replaces
    // them.
    if (tokens.size() == 7)
    {
        _splitX = splitX;
        _splitY = splitY;
    }
    // A negative width or height becomes 0, giving an empty area instead of an inverted one, while
    // x and y are taken as sent. The kit still gets the message as the page wrote it.
    _visibleArea = rectangleFromSize(x, y, std::max(width, 0), std::max(height, 0));
    // The area is tied to the part and mode selected at this moment. A later setclientpart changes
    // _clientSelectedPart alone, so the two can differ until the page sends its next visible area.
    _visibleAreaPart = _clientSelectedPart;
    _visibleAreaMode = _clientSelectedMode;
    return forwardToChild(std::string(message), docBroker);
}

bool ClientSession::handleSetClientPart(std::string_view message, const std::string& firstLine,
                                        const StringVector& tokens, const std::shared_ptr<DocumentBroker>& docBroker)
{
    // For a text document the command is ignored without an error, and neither the stored part nor
    // the kit sees it.
    if (_isTextDocument)
        return false;
    std::string part;
    if (tokens.size() != 2 || !getPart(tokens, 1, part))
    {
        logSyntaxErrorDetails(tokens, firstLine);
        return false;
    }
    // Stored only after the syntax check, so a malformed message keeps the earlier selection.
    // handleClientVisibleArea copies this value the next time it runs.
    _clientSelectedPart = part;
    return forwardToChild(std::string(message), docBroker);
}

bool ClientSession::handleSelectClientPart(std::string_view message, const std::string&, const StringVector& tokens,
                                           const std::shared_ptr<DocumentBroker>& docBroker)
{
    if (_isTextDocument)
        return false;
    std::string part;
    int how = 0;
    // The part and "how" are parsed only to check them. The original message goes on to the kit,
    // and _clientSelectedPart isn't changed, unlike in handleSetClientPart.
    if (tokens.size() != 3 || !getPart(tokens, 1, part) || !getInteger(tokens, 2, "how", how))
    {
        sendTextFrameAndLogError("error: cmd=selectclientpart kind=syntax");
        return false;
    }
    return forwardToChild(std::string(message), docBroker);
}

bool ClientSession::handleMoveSelectedClientParts(std::string_view message, const std::string&,
                                                  const StringVector& tokens,
                                                  const std::shared_ptr<DocumentBroker>& docBroker)
{
    if (_isTextDocument)
        return false;
    int position = 0, intoSection = 0;
    // The section flag is optional, but once a third token is present it must read as an integer
    // or the whole command is refused.
    if ((tokens.size() != 2 && tokens.size() != 3) || !getInteger(tokens, 1, "position", position)
        || (tokens.size() == 3 && !getInteger(tokens, 2, "intoSection", intoSection)))
    {
        sendTextFrameAndLogError("error: cmd=moveselectedclientparts kind=syntax");
        return false;
    }
    if (!mayChangeDocument())
        return refuseToReader("moveselectedclientparts");
    // Moving parts is an edit, so the activity time is updated, but only after the syntax and
    // permission checks; a refused request doesn't count as one.
    docBroker->updateLastModifyActivityTime();
    return forwardToChild(std::string(message), docBroker);
}

bool ClientSession::handleClientZoom(std::string_view message, const std::string& firstLine,
                                     const StringVector& tokens, const std::shared_ptr<DocumentBroker>& docBroker)
{
    int pixelWidth = 0, pixelHeight = 0, twipWidth = 0, twipHeight = 0;
    // The four sizes are read by place and must come in this order. Too few tokens or an
    // unreadable size ends here with a logged syntax error and no change to the session.
    if (tokens.size() < 5 || !getInteger(tokens, 1, "tilepixelwidth", pixelWidth)
        || !getInteger(tokens, 2, "tilepixelheight", pixelHeight) || !getInteger(tokens, 3, "tiletwipwidth", twipWidth)
        || !getInteger(tokens, 4, "tiletwipheight", twipHeight))
    {
        logSyntaxErrorDetails(tokens, firstLine);
        return true;
    }
    // The page's tile is 256 pixels for 3840 twips at 100 %. Pixel sizes from a
    // quarter to eight times that, twip sizes for zooms of 1 % to 1600 %: anything
    // else makes no sense for a screen and would make every invalidation walk an
    // endless grid of tiny tiles.
    static constexpr int MinTilePixels = 64, MaxTilePixels = 2048;
    // Twips per tile shrink as the zoom grows: 3840 / 16 = 240 at 1600 %, and 3840 * 100 = 384000
    // at 1 %. Both limits are themselves accepted.
    static constexpr int MinTileTwips = 240, MaxTileTwips = 384000;
    const auto within = [](int value, int low, int high) { return value >= low && value <= high; };
    if (!within(pixelWidth, MinTilePixels, MaxTilePixels) || !within(pixelHeight, MinTilePixels, MaxTilePixels)
        || !within(twipWidth, MinTileTwips, MaxTileTwips) || !within(twipHeight, MinTileTwips, MaxTileTwips))
    {
        logSyntaxErrorDetails(tokens, firstLine);
        sendTextFrameAndLogError("error: cmd=clientzoom kind=syntax");
        return true;
    }
    // The four sizes are stored together, after all of them have passed, so a refused message
    // can't leave a mixture of old and new values.
    _tilePixelWidth = pixelWidth;
    _tilePixelHeight = pixelHeight;
    _tileTwipWidth = twipWidth;
    _tileTwipHeight = twipHeight;
    int zoom = 0;
    // The zoom percentage is optional and is looked for in the seventh token only. When it is
    // absent, unreadable or not above 0, the last known percentage stays while the new tile sizes
    // still apply.
    if (tokens.size() >= 7 && getInteger(tokens, 6, "zoompercent", zoom) && zoom > 0)
        _clientZoomPercent = zoom;
    return forwardToChild(std::string(message), docBroker);
}

bool ClientSession::handleTileProcessed(std::string_view, const std::string& firstLine, const StringVector& tokens,
                                        const std::shared_ptr<DocumentBroker>& docBroker)
{
    std::string wids;
    if (tokens.size() != 2 || !Protocol::getTokenString(tokens.view(1), "wids", wids))
    {
        logSyntaxErrorDetails(tokens, firstLine);
        Log::warn(getName(), ": Invalid syntax for tileprocessed");
        return true;
    }
    // The acknowledgement is recorded before the broker is asked for more, so that the sending
    // starts from the updated state.
    acknowledgeTiles(wids);
    docBroker->sendRequestedTiles(client_from_this());
    return true;
}

bool ClientSession::handleRemoveSession(std::string_view, const std::string& firstLine, const StringVector& tokens,
                                        const std::shared_ptr<DocumentBroker>& docBroker)
{
    // A page still loading, or whose own view was removed, has no say over the others.
    if (tokens.size() < 2 || !mayChangeDocument() || !isLive())
    {
        Log::warn(getName(), ": Readonly session '", getId(), "' trying to kill another view");
        return false;
    }
    const std::shared_ptr<ClientSession> target = docBroker->findSessionByKitViewId(leadingInteger(tokens.view(1)));
    // The announcement goes out before the target is checked, so the views hear of the removal
    // even when no session with that view id is found.
    docBroker->broadcastMessage(firstLine);
    if (!target)
    {
        Log::warn(getName(), ": No view [", tokens.view(1), "] to remove");
        return false;
    }
    // A page still loading may have taken its view's status for an open document: once told of
    // the removal it hears nothing more, and its connection goes as a refused load's does.
    if (target->getState() == SessionState::DETACHED || target->getState() == SessionState::LOADING)
    {
        target->turnAway();
        target->shutdownTurnedAway(firstLine);
    }
    // Comes after the turning away, which needs the session while its connection can still be told
    // why it is closing.
    docBroker->removeSession(target);
    return false;
}

bool ClientSession::handleRenameFile(std::string_view, const std::string& firstLine, const StringVector& tokens,
                                     const std::shared_ptr<DocumentBroker>& docBroker)
{
    std::string filename;
    // The name arrives percent-encoded, so one with spaces still fits in a single token; it is
    // decoded only when handed to the broker.
    if (tokens.size() < 2 || !Protocol::getTokenString(tokens.view(1), "filename", filename))
    {
        Log::error(getName(), ": Bad syntax for: ", firstLine);
        sendTextFrameAndLogError("error: cmd=renamefile kind=syntax");
        return false;
    }
    // The document's file is everybody's.
    if (!mayChangeDocument())
        return refuseToReader("renamefile");
    // An empty string means the rename was accepted. Otherwise the text is already a complete
    // error message and is sent to the page as it stands.
    const std::string error = docBroker->handleRenameFileCommand(getId(), Uri::decode(filename));
    if (error.empty())
        return true;
    sendTextFrameAndLogError(error);
    return false;
}

bool ClientSession::handleSetViewReadOnly(std::string_view, const std::string& firstLine, const StringVector& tokens,
                                          const std::shared_ptr<DocumentBroker>& docBroker)
{
    // Applies only to a view that could edit in the first place; for others the request is dropped
    // and the kit isn't told.
    if (!isWritable() || isReadOnly())
        return false;
    std::string value;
    if (tokens.size() >= 2 && Protocol::getTokenString(tokens.view(1), "value", value))
    {
        // Any value but "true" switches editing on. Without a readable value the mode stays as it
        // was, though the message is still forwarded.
        _clientEditMode = value != "true";
        // Edits are saved as the view turns read-only, keeping any cell or text edit open and
        // skipping an unmodified document. A view locked by password skips the save.
        if (value == "true" && !isLockedByPassword())
            docBroker->manualSave(client_from_this(), true, true, std::string());
    }
    return forwardToChild(firstLine, docBroker);
}

bool ClientSession::handleResetAccessToken(std::string_view, const std::string&, const StringVector& tokens,
                                           const std::shared_ptr<DocumentBroker>& docBroker)
{
    if (tokens.size() != 2 && tokens.size() != 3)
    {
        Log::error(getName(), ": Bad syntax for: ", tokens.view(0));
        sendTextFrameAndLogError("error: cmd=" + tokens[0] + " kind=syntax");
        return false;
    }
    uint64_t requested = 0;
    std::size_t pos = 0;
    // The expiry is optional and, unlike the numbers read by leadingInteger, must be whole:
    // "1700x" counts as 0, just like a missing one. adjustExpiryEpoch then receives that 0.
    if (tokens.size() == 3)
    {
        const auto [value, status] = Util::parseUInt64(tokens.view(2), pos);
        requested = status == Util::ParseWhole ? value : 0;
    }
    const std::chrono::milliseconds expiry =
        Authorization::adjustExpiryEpoch(std::chrono::milliseconds(static_cast<int64_t>(requested)));
    // The token itself is a credential: never logged.
    Log::debug(getName(), ": Resetting access token for ", getName(), " with expiry at ", expiry.count(), "ms");
    // The new object replaces the old authorization entirely, so the expiry has to be set after
    // it. The broker is notified last, when the session already holds both.
    _auth = Authorization(Authorization::Type::Token, tokens[1]);
    _auth.setExpiryEpoch(expiry);
    docBroker->onTokenRefreshed(client_from_this());
    return true;
}

bool ClientSession::handleSlideLink(std::string_view, const std::string& firstLine, const StringVector& tokens,
                                    const std::shared_ptr<DocumentBroker>& docBroker)
{
    const std::size_t count = tokens.size();
    // The counts include the command and its verb: "list" takes no arguments, "break" one or two,
    // and "update" two to five. The arguments themselves aren't examined here.
    const bool accepted = (count == 2 && tokens.equals(1, "list"))
                          || (count >= 3 && count <= 4 && tokens.equals(1, "break"))
                          || (count >= 4 && count <= 7 && tokens.equals(1, "update"));
    if (!accepted)
    {
        Log::error(getName(), ": Bad syntax for: ", firstLine);
        sendTextFrameAndLogError("error: cmd=slidelink kind=syntax");
        return false;
    }
    return forwardToChild(firstLine, docBroker);
}

bool ClientSession::handleExecuteScript(std::string_view message, const std::string&, const StringVector&,
                                        const std::shared_ptr<DocumentBroker>& docBroker)
{
    // A script may change the document: a view that may only read runs none.
    if (!mayChangeDocument())
    {
        Log::warn(getName(), ": Dropping executescript from a session where extensions are off");
        return true;
    }
    return forwardToChild(std::string(message), docBroker);
}
