// ChildSession handlers for the page's keyboard input: key events for the
// document or another window of the core, composed text input, and the
// deletion of text around the cursor that input methods ask for. Run on
// "qvkit_runloop".

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <Poco/URI.h>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/TOKit.hpp"

namespace
{
/// Exactly expected tokens, or one more when that last one is a "sequence=" token.
bool countFits(const StringVector& tokens, std::size_t expected)
{
    return tokens.size() == expected || (tokens.size() == expected + 1 && tokens.startsWith(expected, "sequence="));
}

struct KeyFields
{
    int kind = 0;
    int charCode = 0;
    int keyCode = 0;
};

bool readKeyFields(const StringVector& tokens, std::size_t first, KeyFields& key)
{
    static const std::map<std::string, int> kinds = { { "input", 0 }, { "up", 1 } };
    return Protocol::getTokenKeyword(tokens.view(first), "type", kinds, key.kind) &&
           Protocol::getTokenInteger(tokens.view(first + 1), "char", key.charCode) &&
           Protocol::getTokenInteger(tokens.view(first + 2), "key", key.keyCode);
}

/// Key codes that the core must never see from the page.
bool isDroppedKey(int keyCode) { return keyCode == 0x2216 || keyCode == 0x2502; }

/// "<name>=<int>" with a value of 0 or more.
bool readNonNegative(const StringVector& tokens, std::size_t index, const char* name, int& value)
{
    return Protocol::getTokenInteger(tokens.view(index), name, value) && value >= 0;
}
} // namespace

bool ChildSession::keyEvent(const StringVector& tokens, QvkEventTargetEnum target)
{
    const bool toWindow = target == QvkEventTargetEnum::Window;
    uint32_t windowId = 0;
    if (toWindow && (tokens.size() < 2 || !Protocol::getTokenUInt32(tokens.view(1), "id", windowId)))
    {
        Log::error(getLogPrefix(), "Window key event expects a valid id= attribute");
        return sendSyntaxError(tokens);
    }

    const std::size_t first = toWindow ? 2 : 1;
    KeyFields key;
    if (!countFits(tokens, toWindow ? 5 : 4) || !readKeyFields(tokens, first, key))
        return sendSyntaxError(tokens);

    if (isDroppedKey(key.keyCode))
        return true;

    const std::shared_ptr<TOKitDocument> document = documentInView();
    if (!toWindow)
        document->sendKeyInput(key.kind, key.charCode, key.keyCode);
    else if (windowId != 0)
        document->sendWindowKeyInput(windowId, key.kind, key.charCode, key.keyCode);
    return true;
}

bool ChildSession::extTextInputEvent(const StringVector& tokens)
{
    int id = 0;
    std::string encoded;
    if (tokens.size() < 3 || !readNonNegative(tokens, 1, "id", id) ||
        !Protocol::getTokenString(tokens.view(2), "text", encoded))
        return sendSyntaxError(tokens);

    // A malformed escape throws here, before the core sees anything.
    std::string text;
    Poco::URI::decode(encoded, text);

    const std::shared_ptr<TOKitDocument> document = documentInView();
    document->sendWindowTextInput(static_cast<unsigned>(id), 0, text.c_str());
    document->sendWindowTextInput(static_cast<unsigned>(id), 2, text.c_str());
    return true;
}

bool ChildSession::removeTextContext(const StringVector& tokens)
{
    int id = 0;
    int before = 0;
    int after = 0;
    if (tokens.size() < 4 || !readNonNegative(tokens, 1, "id", id) ||
        !Protocol::getTokenInteger(tokens.view(2), "before", before) ||
        !Protocol::getTokenInteger(tokens.view(3), "after", after))
        return sendSyntaxError(tokens);

    documentInView()->deleteTextAround(static_cast<unsigned>(id), before, after);
    return true;
}
