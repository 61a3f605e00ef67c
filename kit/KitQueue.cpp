#include "kit/KitQueue.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "kit/TOKitCallbackNames.hpp"

namespace
{
/// A queued line as log lines show it: secrets hidden, first line only.
std::string logForm(std::string_view line)
{
    // Only the first line is shown: redact just that, and keep two bytes of
    // the rest so that the abbreviation still marks what was cut.
    const std::size_t end = std::min(line.find('\n'), line.size());
    return Protocol::abbreviateMessage(std::string(line.substr(0, end)).append(line.substr(end, 2)));
}

std::string logForm(const KitQueue::Payload& line) { return logForm(std::string_view(line.data(), line.size())); }

/// The first word of tokens named name, with its value.
bool findTokenInteger(const StringVector& tokens, std::string_view name, int& value)
{
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (Protocol::getTokenInteger(tokens.view(i), name, value))
            return true;
    return false;
}

// Bit n set: a new callback of type n removes the oldest queued one of the
// same type and view. The view cursor types compare the payloads' "viewId".
constexpr uint32_t SameTypeElisionMask = 0x15022422;
constexpr uint32_t ViewCursorElisionMask = 0x15000000;
constexpr int LastElidedType = 28;

constexpr int64_t MaxMergedWidth = 15360;
constexpr int64_t MaxMergedHeight = 7680;

/// The "viewId" member of a view cursor payload as text; none when the
/// payload is not a JSON object with that member.
std::optional<std::string> viewIdOf(const std::string& payload)
{
    try
    {
        Poco::JSON::Parser parser;
        const auto object = parser.parse(payload).extract<Poco::JSON::Object::Ptr>();
        if (!object || !object->has("viewId"))
            return std::nullopt;
        return object->get("viewId").convert<std::string>();
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

/// The command name of a ".uno:" state payload: the text before its first "="
/// at or after byte 5; none for another form.
std::optional<std::string_view> stateCommandName(const std::string& payload)
{
    constexpr std::string_view Uno = ".uno:";
    if (payload.size() < 6 || !payload.starts_with(Uno))
        return std::nullopt;
    const std::size_t equals = payload.find('=', Uno.size());
    if (equals == std::string::npos)
        return std::nullopt;
    return std::string_view(payload.data(), equals);
}

/// The key under which a callback is filed for elision: a newer callback
/// elides the oldest queued one of its own key. Empty when no rule applies.
/// A queued state value "name=..." is met by exactly the new payloads whose
/// name is the same, so the name is the key.
std::string elisionKey(int view, TOKitCallbackType type, const std::string& payload)
{
    const int number = static_cast<int>(type);
    if (number < 0 || number > LastElidedType)
        return std::string();
    const uint32_t bit = uint32_t(1) << number;
    std::string compared;
    if (bit & ViewCursorElisionMask)
    {
        const std::optional<std::string> viewId = viewIdOf(payload);
        if (!viewId)
            return std::string();
        compared = *viewId;
    }
    else if (type == KIT_CALLBACK_STATE_CHANGED)
    {
        const std::optional<std::string_view> name = stateCommandName(payload);
        if (!name)
            return std::string();
        compared = *name;
    }
    else if (!(bit & SameTypeElisionMask))
        return std::string();
    return std::to_string(view) + ' ' + std::to_string(number) + ' ' + compared;
}

/// The first two words of a line's first line as the protocol tokenizer
/// splits it, without copying the line (a queued paste may be large).
struct LeadingWords
{
    std::string_view first;
    std::string_view second;
    int count = 0; // 0, 1, or 2 for two or more
};

LeadingWords leadingWords(std::string_view line)
{
    LeadingWords words;
    if (line.empty() || line[0] == '\0')
        return words;
    for (std::size_t at = 0; words.count < 2;)
    {
        while (at < line.size() && line[at] == ' ')
            ++at;
        if (at == line.size() || line[at] == '\n')
            break;
        const std::size_t end = std::min(line.find_first_of(" \n", at), line.size());
        (words.count == 0 ? words.first : words.second) = line.substr(at, end - at);
        ++words.count;
        at = end;
    }
    return words;
}

/// Commands of a view that change neither the document nor any selection: the
/// document is the same whether another view's edit comes before or after them.
bool leavesTheDocumentAlone(std::string_view command)
{
    return command == "clientvisiblearea" || command == "clientzoom" || command == "useractive" ||
           command == "userinactive";
}

/// Merges the new line with the session's newest queued line when that one is
/// a command line that merge() accepts: removes it and returns the merged line.
/// Empty when a one-word line comes first, when the session's newest line is
/// anything else, or when another session's line that may edit the document or
/// a selection stands between: the merged line goes to the end, so it must not
/// overtake any line of its session (a paste, a selection, text of another
/// window) nor another user's edit (a backspace, a select-all, an undo), which
/// would then act on other text than it did when sent.
template <typename Merge>
std::string mergeWithQueued(std::deque<KitQueue::Payload>& queue, const StringVector& tokens,
                            std::string_view command, Merge merge)
{
    const std::string_view session = tokens.view(0);
    for (auto it = queue.rbegin(); it != queue.rend(); ++it)
    {
        const std::string_view line(it->data(), it->size());
        const LeadingWords words = leadingWords(line);
        if (words.count == 1)
            return std::string();
        if (words.first != session)
        {
            if (words.first.starts_with("child-") && !leavesTheDocumentAlone(words.second))
                return std::string();
            continue;
        }
        if (words.second != command)
            return std::string();

        const StringVector queued = StringVector::tokenize(it->data(), it->size(), ' ');
        std::string merged = merge(queued, line);
        if (merged.empty())
            return std::string();

        if (Log::isLevelEnabled(Log::Level::Trace))
            Log::trace("Combined [", logForm(line), "] with current message to [", logForm(merged), ']');
        queue.erase(std::next(it).base());
        return merged;
    }
    return std::string();
}

std::string sequenceSuffix(const StringVector& tokens)
{
    std::string sequence;
    return Protocol::getTokenString(tokens, "sequence", sequence) ? " sequence=" + sequence : std::string();
}
} // namespace

std::string KitQueue::Callback::toString() const
{
    std::string text = std::to_string(_view) + ' ' + callbackTypeName(_type) + ' ';
    if (isPasswordCallback(_type))
        text += "<redacted>";
    else
        text += logForm(_payload);
    return text;
}

void KitQueue::put(const Payload& value)
{
    if (value.empty())
        throw std::runtime_error("Cannot queue empty item.");

    const std::string_view line(value.data(), value.size());
    const std::string_view firstWord = line.substr(0, line.find(' '));

    if (firstWord == "tilecombine")
        pushTileCombineRequest(value);
    else if (firstWord == "tile")
        pushTileQueue(value);
    else if (firstWord == "callback")
        return;
    else if (line.size() < firstWord.size() + 3)
        _queue.push_back(value);
    else
        combineTextLine(value, line.substr(firstWord.size() + 1));
}

void KitQueue::combineTextLine(const Payload& value, std::string_view rest)
{
    constexpr std::string_view TextInput = "textinput";
    constexpr std::string_view RemoveText = "removetextcontext";

    const bool isTextInput = rest.substr(0, TextInput.size()) == TextInput.substr(0, rest.size());
    const bool isRemoveText = !isTextInput && rest.substr(0, RemoveText.size()) == RemoveText.substr(0, rest.size());
    if (!isTextInput && !isRemoveText)
    {
        _queue.push_back(value);
        return;
    }

    const StringVector tokens = StringVector::tokenize(value.data(), value.size(), ' ');
    const std::string merged = isTextInput ? combineTextInput(tokens) : combineRemoveText(tokens);
    if (merged.empty())
        _queue.push_back(value);
    else
        _queue.emplace_back(merged.begin(), merged.end());
}

std::string KitQueue::combineTextInput(const StringVector& tokens)
{
    std::string id;
    std::string text;
    if (!Protocol::getTokenString(tokens, "id", id) || !Protocol::getTokenString(tokens, "text", text))
        return std::string();

    return mergeWithQueued(_queue, tokens, "textinput",
                           [&](const StringVector& queued, std::string_view) {
                               std::string queuedId;
                               std::string queuedText;
                               if (!Protocol::getTokenString(queued, "id", queuedId) || queuedId != id
                                   || !Protocol::getTokenString(queued, "text", queuedText))
                                   return std::string();
                               return queued[0] + " textinput id=" + id + " text=" + queuedText + text
                                      + sequenceSuffix(tokens);
                           });
}

std::string KitQueue::combineRemoveText(const StringVector& tokens)
{
    std::string id;
    int before = 0;
    int after = 0;
    if (!Protocol::getTokenString(tokens, "id", id) || !findTokenInteger(tokens, "before", before)
        || !findTokenInteger(tokens, "after", after))
        return std::string();

    return mergeWithQueued(_queue, tokens, "removetextcontext",
                           [&](const StringVector& queued, std::string_view line) {
                               std::string queuedId;
                               int queuedBefore = 0;
                               int queuedAfter = 0;
                               if (!Protocol::getTokenStringFromMessage(line, "id", queuedId) || queuedId != id
                                   || !findTokenInteger(queued, "before", queuedBefore)
                                   || !findTokenInteger(queued, "after", queuedAfter))
                                   return std::string();
                               // 64-bit sums: two large counts must not overflow.
                               return queued[0] + " removetextcontext id=" + id
                                      + " before=" + std::to_string(int64_t(queuedBefore) + before)
                                      + " after=" + std::to_string(int64_t(queuedAfter) + after)
                                      + sequenceSuffix(tokens);
                           });
}

KitQueue::Payload KitQueue::pop()
{
    if (_queue.empty())
        return Payload();

    Payload front = _queue.front();
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace("KitQueue(", _queue.size(), ") - pop ", logForm(front));
    _queue.pop_front();
    return front;
}

void KitQueue::putCallback(int view, TOKitCallbackType type, const std::string& payload)
{
    if (!elideDuplicateCallback(view, type, payload))
        appendCallback(view, type, payload, type == KIT_CALLBACK_INVALIDATE_TILES ? Invalidation::parse(payload)
                                                                                : std::nullopt);
}

void KitQueue::appendCallback(int view, TOKitCallbackType type, const std::string& payload,
                              const std::optional<Invalidation>& rect)
{
    const uint64_t id = ++_lastCallbackId;
    std::string key = elisionKey(view, type, payload);
    if (!key.empty())
        _elidable[key].insert(id);
    _callbacks.emplace_hint(_callbacks.end(), id, QueuedCallback{ Callback(view, type, payload), std::move(key) });
    if (rect)
        _invalidations.add(id, view, *rect);
}

void KitQueue::eraseCallback(uint64_t id)
{
    const auto it = _callbacks.find(id);
    if (!it->second.elisionKey.empty())
    {
        const auto filed = _elidable.find(it->second.elisionKey);
        filed->second.erase(id);
        if (filed->second.empty())
            _elidable.erase(filed);
    }
    _invalidations.remove(id);
    _callbacks.erase(it);
}

bool KitQueue::getCallback(Callback& callback)
{
    if (_callbacks.empty())
        return false;

    const auto oldest = _callbacks.begin();
    callback = std::move(oldest->second.callback);
    eraseCallback(oldest->first);
    return true;
}

bool KitQueue::elideDuplicateCallback(int view, TOKitCallbackType type, const std::string& payload)
{
    const int number = static_cast<int>(type);
    if (_callbacks.empty() || number < 0 || number > LastElidedType)
        return false;

    const uint32_t bit = uint32_t(1) << number;
    if (bit & ViewCursorElisionMask)
        return elideViewCursorCallback(view, type, payload);
    if (bit & SameTypeElisionMask)
        return elideSameTypeCallback(view, type, payload);
    if (type == KIT_CALLBACK_STATE_CHANGED)
        return elideStateChanged(view, payload);
    if (type == KIT_CALLBACK_INVALIDATE_TILES)
        return mergeInvalidations(view, payload);
    return false;
}

void KitQueue::elideOldest(const std::string& key, const char* why, const Callback& replacement)
{
    const auto filed = _elidable.find(key);
    if (filed == _elidable.end())
        return;
    const uint64_t id = *filed->second.begin();
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace(why, _callbacks.at(id).callback.toString(), " -> ", replacement.toString());
    eraseCallback(id);
}

bool KitQueue::elideSameTypeCallback(int view, TOKitCallbackType type, const std::string& payload)
{
    elideOldest(elisionKey(view, type, payload), "Remove obsolete callback: ", Callback(view, type, payload));
    return false;
}

bool KitQueue::elideViewCursorCallback(int view, TOKitCallbackType type, const std::string& payload)
{
    // A payload that is not such JSON is queued as it is.
    const std::string key = elisionKey(view, type, payload);
    if (!key.empty())
        elideOldest(key, "Remove obsolete view callback: ", Callback(view, type, payload));
    return false;
}

bool KitQueue::elideStateChanged(int view, const std::string& payload)
{
    const std::optional<std::string_view> name = stateCommandName(payload);
    if (!name || *name == ".uno:ModifiedStatus")
        return false;
    elideOldest(elisionKey(view, KIT_CALLBACK_STATE_CHANGED, payload), "Remove obsolete uno command: ",
                Callback(view, KIT_CALLBACK_STATE_CHANGED, payload));
    return false;
}

bool KitQueue::mergeInvalidations(int view, const std::string& payload)
{
    const std::optional<Invalidation> fresh = Invalidation::parse(payload);
    if (!fresh)
        return false;

    // The queued invalidations of this view, part and mode that the current
    // rectangle covers or meets, oldest first; the others are passed over as
    // they would be by a walk through the whole queue.
    Invalidation current = *fresh;
    bool merged = false;
    uint64_t after = 0;
    while (const auto touching = _invalidations.firstTouching(view, current, after))
    {
        const auto& [id, old] = *touching;
        after = id;
        if (current.covers(old))
        {
            if (Log::isLevelEnabled(Log::Level::Trace))
                Log::trace("Removing smaller invalidation: ", _callbacks.at(id).callback._payload, " -> ",
                           current.toString());
            eraseCallback(id);
            continue;
        }
        const Invalidation joined = current.unite(old);
        if (joined.width > MaxMergedWidth || joined.height > MaxMergedHeight)
            continue;
        if (Log::isLevelEnabled(Log::Level::Trace))
            Log::trace("Merging invalidations: ", current.toString(), " and ", old.toString(), " to ",
                       joined.toString());
        current = joined;
        eraseCallback(id);
        merged = true;
    }

    if (!merged)
        return false;

    const StringVector words = StringVector::tokenize(payload.data(), payload.size(), ' ');
    const std::string result = std::to_string(current.x) + ", " + std::to_string(current.y) + ", "
                               + std::to_string(current.width) + ", " + std::to_string(current.height) + ", "
                               + words.join(' ', 4, words.size() - 1);
    Log::trace("Merge result: ", result);
    appendCallback(view, KIT_CALLBACK_INVALIDATE_TILES, result, Invalidation::parse(result));
    return true;
}

void KitQueue::dumpState(std::ostream& os) const
{
    os << "\tIncoming Queue size: " << _queue.size() << '\n';
    std::size_t index = 0;
    for (const Payload& line : _queue)
        os << "\t\t" << index++ << ": " << logForm(line) << '\n';

    os << "\tTile Queues count: " << _tileQueues.size() << '\n';
    for (const auto& [viewId, queue] : _tileQueues)
    {
        os << "\t\tTile Queue size: " << queue.live() << " viewId: " << viewId << '\n';
        index = 0;
        for (std::size_t i = 0; i < queue.tiles.size(); ++i)
            if (queue.isLive(i))
                os << "\t\t\t" << index++ << ": " << queue.tiles[i].serialize("tile", "") << '\n';
    }

    os << "\tCallbacks size: " << _callbacks.size() << '\n';
    index = 0;
    for (const auto& [id, queued] : _callbacks)
        os << "\t\t" << index++ << ": " << queued.callback.toString() << '\n';
}
