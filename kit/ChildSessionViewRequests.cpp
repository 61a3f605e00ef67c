// ChildSession handlers for single details of the view: an action on a core
// window (close it, paste text into it), the selected shapes as an SVG image,
// a cursor placed by paragraph and character index, and the completion of a
// spreadsheet function name. Run on "qvkit_runloop".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "common/Util.hpp"
#include "kit/ChildSession.hpp"
#include "kit/TOKit.hpp"

namespace
{
bool syntaxError(ChildSession& session, const std::string& command)
{
    session.sendTextFrameAndLogError("error: cmd=" + command + " kind=syntax");
    return false;
}

/// "<name>=<int>" with a value of 0 or more.
bool readNonNegative(std::string_view token, const char* name, int& value)
{
    return Protocol::getTokenInteger(token, name, value) && value >= 0;
}

/// The value of the first token that is "<name>=<int>"; false when none is.
bool findInteger(const StringVector& tokens, const char* name, int& value)
{
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (Protocol::getTokenInteger(tokens.view(i), name, value))
            return true;
    return false;
}

/// A window id as the client sends it: 0 when it is not a number.
unsigned windowIdOf(const std::string& text)
{
    std::size_t pos = 0;
    const auto [value, status] = Util::parseUInt64(text, pos);
    if (status != Util::ParseWhole && status != Util::ParseTrailing)
        return 0;
    return static_cast<unsigned>(value & 0xFFFFFFFFu);
}
} // namespace

bool ChildSession::sendWindowCommand(const StringVector& tokens)
{
    const unsigned windowId = tokens.size() > 1 ? windowIdOf(tokens[1]) : 0;
    const std::shared_ptr<TOKitDocument> document = documentInView();

    if (tokens.size() > 2 && tokens.equals(2, "close"))
        document->postWindowAction(windowId, 0, nullptr);
    else if (tokens.size() > 3 && tokens.equals(2, "paste"))
        document->postWindowAction(windowId, 1, tokens[3].c_str());
    return true;
}

bool ChildSession::renderShapeSelection(const StringVector& tokens)
{
    std::string mimeType;
    if (tokens.size() != 2 || !Protocol::getTokenString(tokens.view(1), "mimetype", mimeType) ||
        mimeType != "image/svg+xml")
        return syntaxError(*this, "rendershapeselection");

    const std::vector<char> svg = documentInView()->renderSelectedShapes();
    if (svg.empty())
    {
        Log::error(getLogPrefix(), "Failed to renderShapeSelection for view #", viewId);
        return true;
    }

    static constexpr std::string_view Header = "shapeselectioncontent:\n";
    std::vector<char> frame(Header.begin(), Header.end());
    frame.insert(frame.end(), svg.begin(), svg.end());
    Log::trace(getLogPrefix(), "Sending response (", frame.size(), " bytes) for shapeselectioncontent on view #",
               viewId);
    sendBinaryFrame(frame.data(), static_cast<int>(frame.size()));
    return true;
}

bool ChildSession::setTextCursor(const StringVector& tokens)
{
    uint64_t object = 0;
    int paragraph = 0;
    int index = 0;
    if (tokens.size() < 4 || !Protocol::getTokenUInt64(tokens.view(1), "object", object) ||
        !readNonNegative(tokens.view(2), "paragraph", paragraph) || !readNonNegative(tokens.view(3), "index", index))
        return syntaxError(*this, tokens[0]);

    std::string command = ".uno:SetTextCursor?object=" + std::to_string(object) +
                          "&paragraph=" + std::to_string(paragraph) + "&index=" + std::to_string(index);

    int anchorParagraph = 0;
    int anchorIndex = 0;
    // Without a whole, valid anchor the cursor moves without selecting.
    if (findInteger(tokens, "anchorparagraph", anchorParagraph) && findInteger(tokens, "anchorindex", anchorIndex) &&
        anchorParagraph >= 0 && anchorIndex >= 0)
        command += "&anchorparagraph=" + std::to_string(anchorParagraph) +
                   "&anchorindex=" + std::to_string(anchorIndex);

    documentInView()->postUnoCommand(command.c_str(), "", false);
    return true;
}

bool ChildSession::completeFunction(const StringVector& tokens)
{
    std::string name;
    if (tokens.size() != 2 || !Protocol::getTokenString(tokens.view(1), "name", name) || name.empty())
        return syntaxError(*this, "completefunction");

    documentInView()->completeFormulaFunction(name.c_str());
    return true;
}
