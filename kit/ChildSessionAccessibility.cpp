// Accessibility requests of a screen reader in the page: the view's
// accessibility support, its focused paragraph and caret, and the first tile.

#include <string>

#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"

// The base class records the flag first, then the document is told for this view id.
// relayDocument() throws when the session has no document manager, so the later step needs a
// session with a document.
bool ChildSession::setAccessibilityState(bool enabled)
{
    Session::setAccessibilityState(enabled);
    relayDocument()->setA11yEnabled(viewId, enabled);
    return true;
}

bool ChildSession::notifyFirstTileSent()
{
    relayDocument()->notifyFirstTile(viewId);
    return true;
}

bool ChildSession::getA11yFocusedParagraph()
{
    sendTextFrame("a11yfocusedparagraph: " + documentInView()->a11yFocusedParagraph());
    return true;
}

bool ChildSession::getA11yCaretPosition()
{
    sendTextFrame("a11ycaretposition: " + std::to_string(documentInView()->a11yCaretPosition()));
    return true;
}

bool ChildSession::setA11yCaretInCell(const StringVector& tokens)
{
    int row = 0;
    int column = 0;
    int end = 0;
    // The arguments are positional: "seta11ycaretincell row=2 col=0 end=1" has four tokens and
    // yields row 2, column 0, end true. A different order or count is a syntax error, and any
    // non-zero end counts as true.
    if (tokens.size() != 4 || !Protocol::getTokenInteger(tokens[1], "row", row)
        || !Protocol::getTokenInteger(tokens[2], "col", column) || !Protocol::getTokenInteger(tokens[3], "end", end))
    {
        sendTextFrameAndLogError("error: cmd=seta11ycaretincell kind=syntax");
        return false;
    }

    documentInView()->setA11yCaretInCell(row, column, end != 0);
    return true;
}
