// ChildSession's slide import ("slideimport insert") and slide links
// ("slidelink list|update|break"): both take a presentation file staged in
// the jail's "insertfile" folder, remove it when done, and keep the link
// bookkeeping with the office core. Run-loop thread.

#include <cctype>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "common/FileAccess.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "kit/ChildSession.hpp"
#include "kit/SessionUtil.hpp"
#include "platform/fileurl/FileUrl.hpp"

namespace
{
// Imports slides from a staged presentation into the open document, and lists, refreshes or breaks
// the links that tie slides or sections to a source. Import and update first settle the staged
// file's name, then set a guard that removes the file on each later way out, refusals included.
// Syntax is checked before the read-only state, and that before the file's presence, so the core
// is called last. The core's links come back as JSON, which is sent to clients and also searched
// to tell why a refresh failed.
constexpr const char* NoLinks = "{\"sections\":[],\"links\":[]}";

/// minBytes to maxBytes long, no control byte.
bool isPlainText(const std::string& text, std::size_t minBytes, std::size_t maxBytes)
{
    // The limits count bytes, not characters: a two-byte UTF-8 letter uses up two.
    if (text.size() < minBytes || text.size() > maxBytes)
        return false;
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative
    // and be taken for control bytes.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

std::string toUpper(std::string text)
{
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Escaping comes first, so a quote or backslash in the text cannot end the string early in the
// JSON assembled by hand below.
std::string quoted(const std::string& text) { return '"' + JsonUtil::escapeJSONString(text) + '"'; }

// Joins the name as it stands. Both callers test it with isPlainFileName first, and a new caller
// must do the same, or the path could leave the folder.
std::string stagedPath(const std::string& name) { return ChildSession::getJailDocRoot() + "insertfile/" + name; }

/// The text of member key when it is one.
bool textMember(const Poco::JSON::Object::Ptr& object, const std::string& key, const std::string& expected)
{
    if (!object || !object->has(key))
        return false;
    // A member of another type, such as a number with the same digits, does not match.
    const Poco::Dynamic::Var value = object->get(key);
    return value.isString() && value.extract<std::string>() == expected;
}

/// Whether the first link entry of source holds the part (any part when partId is empty).
bool isSlideSourceLinked(const std::string& linksJson, const std::string& source, const std::string& partId)
{
    JsonUtil::ObjectPtr links;
    if (!JsonUtil::parseJSON(linksJson, links))
        return false;
    try
    {
        const Poco::JSON::Array::Ptr entries = links->getArray("links");
        if (!entries)
            return false;
        for (std::size_t i = 0; i < entries->size(); ++i)
        {
            const Poco::JSON::Object::Ptr entry = entries->getObject(static_cast<unsigned>(i));
            if (!textMember(entry, "source", source))
                continue;
            if (partId.empty())
                return true;
            const Poco::JSON::Array::Ptr slides = entry->getArray("slides");
            for (std::size_t j = 0; slides && j < slides->size(); ++j)
            {
                const Poco::JSON::Object::Ptr slide = slides->getObject(static_cast<unsigned>(j));
                // Compared as text, so a part stored as the number 3 matches the id "3".
                if (slide && slide->has("part") && slide->get("part").toString() == partId)
                    return true;
            }
            // The first entry with this source settles the answer; later entries with the same
            // source are not searched.
            return false;
        }
    }
    catch (const std::exception& exc)
    {
        // JSON of an unexpected shape is logged and then counts as not linked.
        Log::warn("Unexpected slide links: ", exc.what());
    }
    return false;
}

/// Whether the links name the section of that source.
bool isSectionLinked(const std::string& linksJson, const std::string& source, const std::string& section)
{
    JsonUtil::ObjectPtr links;
    if (!JsonUtil::parseJSON(linksJson, links))
        return false;
    try
    {
        const Poco::JSON::Array::Ptr sections = links->getArray("sections");
        for (std::size_t i = 0; sections && i < sections->size(); ++i)
        {
            const Poco::JSON::Object::Ptr entry = sections->getObject(static_cast<unsigned>(i));
            // Both comparisons are exact, including case, so the section must already be in the
            // upper case that slideLinkUpdate gives it.
            if (textMember(entry, "section", section) && textMember(entry, "source", source))
                return true;
        }
    }
    catch (const std::exception& exc)
    {
        Log::warn("Unexpected slide links: ", exc.what());
    }
    return false;
}

/// The fields of a "slideimport insert" line.
struct SlideImportLine
{
    std::string file, source, time, slides, sourcePositions, section, sectionName;
    // These flags tell a key that was given with an empty value from one that was absent, and they
    // catch repeated keys.
    bool hasFile = false, hasSource = false, hasTime = false, hasSection = false, hasSectionName = false;
    // The defaults stand when the token is absent, so the core then sees "at":-1. Any non-zero
    // keepDesign or link counts as true.
    int at = -1, keepDesign = 0, link = 0;

    /// Reads one token; false when it matches no key or repeats a once-only key.
    bool read(std::string_view token)
    {
        // The entries hold references to this object's members, so a matching token is stored
        // directly in its field.
        const struct
        {
            const char* key;
            std::string& value;
            bool& seen;
        } onceOnly[] = { { "file", file, hasFile },
                         { "source", source, hasSource },
                         { "time", time, hasTime } };
        // std::exchange returns the old flag while setting it: the first "file=" gives !false and
        // is accepted, a second gives !true and is refused.
        for (const auto& field : onceOnly)
            if (Protocol::getTokenString(token, field.key, field.value))
                return !std::exchange(field.seen, true);
        // These two may repeat; the last value wins.
        if (Protocol::getTokenString(token, "slides", slides) ||
            Protocol::getTokenString(token, "sourcepositions", sourcePositions))
            return true;
        if (Protocol::getTokenString(token, "section", section))
            return !std::exchange(hasSection, true);
        if (Protocol::getTokenString(token, "sectionname", sectionName))
            return !std::exchange(hasSectionName, true);
        return Protocol::getTokenInteger(token, "at", at) || Protocol::getTokenInteger(token, "keepdesign", keepDesign) ||
               Protocol::getTokenInteger(token, "link", link);
    }
};

/// The staged name, percent-decoded; empty when it does not decode.
std::string decodeStagedName(const std::string& name, const char* what)
{
    try
    {
        return Uri::decode(name);
    }
    catch (const std::exception& exc)
    {
        Log::error(what, exc.what());
        return std::string();
    }
}
} // namespace

bool ChildSession::slideImportInsert(const StringVector& tokens)
{
    // The default argument is evaluated at each call, so the log names the place that refused
    // rather than this lambda.
    const auto refuse = [this](const char* kind, const Log::SourceLocationGetter& caller = std::source_location::current())
    {
        sendTextFrameAndLogError(std::string("error: cmd=slideimport kind=") + kind, caller);
        return false;
    };
    if (tokens.size() < 2 || !tokens.equals(1, "insert"))
        return refuse("syntax");

    SlideImportLine line;
    bool malformed = false;
    // A bad token is only noted here. Refusing at once would return before the guard below exists
    // and leave the staged file behind.
    for (std::size_t i = 2; i < tokens.size() && !malformed; ++i)
        malformed = !line.read(tokens.view(i));

    const std::string name = decodeStagedName(line.file, "slideimport insert: cannot decode the staged name: ");
    if (!isPlainFileName(name))
        return refuse("syntax");

    const std::string path = stagedPath(name);
    // From here on each return removes the staged file, so checks that can refuse the request
    // belong below this line where possible.
    const FileRemoveGuard removeStaged(path, true);

    std::vector<int32_t> slides;
    std::vector<int32_t> sourcePositions;
    // The malformed flag is acted on only now that the guard is in place. Empty lists are allowed
    // and stay empty.
    if (malformed || (!line.slides.empty() && !parseIntList(line.slides, slides)) ||
        (!line.sourcePositions.empty() && !parseIntList(line.sourcePositions, sourcePositions)))
        return refuse("syntax");

    std::string source, time, section, sectionName;
    try
    {
        source = Uri::decode(line.source);
        time = Uri::decode(line.time);
        section = Uri::decode(line.section);
        sectionName = Uri::decode(line.sectionName);
    }
    catch (const std::exception& exc)
    {
        Log::error("slideimport insert: cannot decode the command: ", exc.what());
        return refuse("syntax");
    }

    // A source, when given, must not be empty. Either section key demands a braced GUID in
    // "section" and rules out source positions, so "sectionname=" on its own is refused.
    if ((line.hasSource && !isPlainText(source, 1, 1024)) || !isPlainText(time, 0, 128) ||
        ((line.hasSection || line.hasSectionName) &&
         (!isBracedGuid(section) || !sourcePositions.empty() || !isPlainText(sectionName, 0, 384))))
        return refuse("syntax");

    // A link needs a source to point to, so "link=1" without "source=" gets its own error kind.
    if (line.link != 0 && !line.hasSource)
        return refuse("nosource");

    if (isReadOnly())
    {
        Log::error("slideimport insert: a read-only view does not insert slides");
        return refuse("failure");
    }

    if (FileUtil::Stat(path).isAbsent())
    {
        Log::error("slideimport insert: no file staged as [", name, "]");
        return refuse("cantload");
    }

    const std::shared_ptr<TOKitDocument> document = documentInView();
    // With slides 1 and 3 and no "at" token this begins
    // {"slides":[1,3],"sourcePositions":[],"at":-1. Free text goes through quoted(); the lists
    // hold parsed integers only.
    const std::string description =
        "{\"slides\":[" + joinIntegers(slides) + "],\"sourcePositions\":[" + joinIntegers(sourcePositions) +
        "],\"at\":" + std::to_string(line.at) + ",\"keepDesign\":" + (line.keepDesign != 0 ? "true" : "false") +
        ",\"link\":" + (line.link != 0 ? "true" : "false") + ",\"source\":" + quoted(source) +
        ",\"lastModifiedTime\":" + quoted(time) + ",\"sourceSection\":" + quoted(section) +
        ",\"sourceSectionName\":" + quoted(sectionName) + '}';

    // importSlides reports only success or failure, so the number of new slides comes from the
    // part count around it: 10 before and 13 after gives 3. A drop is reported as 0.
    const int before = document->partCount();
    if (!document->importSlides(Platform::fileUrlOfPath(path).c_str(), description.c_str()))
        return refuse("failure");

    const int added = document->partCount() - before;
    return sendTextFrame("slideimport: {\"status\":\"inserted\",\"count\":" + std::to_string(added > 0 ? added : 0) +
                         '}');
}

bool ChildSession::slideLink(const StringVector& tokens)
{
    // Listing changes nothing, so this path has no read-only test; the other two make their own.
    if (tokens.equals(1, "list"))
        return sendSlideLinks();
    if (tokens.equals(1, "break"))
        return slideLinkBreak(tokens);
    if (tokens.equals(1, "update"))
        return slideLinkUpdate(tokens);
    sendTextFrameAndLogError("error: cmd=slidelink kind=syntax");
    return false;
}

bool ChildSession::sendSlideLinks() { return sendTextFrame("slidelinks: " + getSlideLinksJSON()); }

std::string ChildSession::getSlideLinksJSON()
{
    // The core may return an empty text. It is replaced by an object with two empty arrays, so
    // that clients and the lookups above get valid JSON.
    std::string links = documentInView()->slideLinks();
    return links.empty() ? std::string(NoLinks) : links;
}

namespace
{
/// Sends "error: cmd=slidelink kind=<kind><suffix>"; false.
bool refuseSlideLink(ChildSession& session, const std::string& kind, const std::string& suffix,
                     const Log::SourceLocationGetter& caller = std::source_location::current())
{
    // The suffix brings its own leading blank, as in "kind=failed source=abc", so nothing is put
    // between the two.
    session.sendTextFrameAndLogError("error: cmd=slidelink kind=" + kind + suffix, caller);
    return false;
}

/// The options of "slidelink update" after "source=" and "file=".
struct SlideLinkUpdateOptions
{
    std::string section, sectionName, time, part;
    // A repeated section does not make read() fail. The caller refuses it later, when the error
    // can also carry the section.
    bool hasSection = false, hasSectionName = false, hasPart = false, repeatedSection = false;

    /// Reads the tokens from index 4; false at the first unknown token or bad part id.
    bool read(const StringVector& tokens)
    {
        // Tokens 0 to 3 are the command, "update", "source=" and "file=". A "part=" with a bad id
        // falls through to the last branch and fails; a repeated "time=" is accepted and the last
        // one wins.
        for (std::size_t i = 4; i < tokens.size(); ++i)
        {
            const std::string_view token = tokens.view(i);
            if (Protocol::getTokenString(token, "sectionname", sectionName))
                hasSectionName = true;
            else if (Protocol::getTokenString(token, "section", section))
                repeatedSection |= std::exchange(hasSection, true);
            else if (Protocol::getTokenString(token, "time", time))
                continue;
            else if (Protocol::getTokenString(token, "part", part) && Util::isNumericOrGuid(part))
                hasPart = true;
            else
                return false;
        }
        return true;
    }
};
} // namespace

bool ChildSession::slideLinkUpdate(const StringVector& tokens)
{
    std::string sourceValue;
    std::string fileValue;
    // Unlike slideimport, source and file have fixed places here. Seven tokens leave room for
    // three options, such as section, sectionname and time.
    if (tokens.size() < 4 || tokens.size() > 7 || !Protocol::getTokenString(tokens.view(2), "source", sourceValue) ||
        !Protocol::getTokenString(tokens.view(3), "file", fileValue))
        return refuseSlideLink(*this, "syntax", std::string());

    // Error lines repeat the source as received, before percent-decoding, so a blank in the
    // decoded text cannot split the line.
    std::string suffix = " source=" + sourceValue;
    std::string name;
    try
    {
        name = Uri::decode(fileValue);
    }
    catch (const std::exception& exc)
    {
        Log::error("slidelink update: cannot decode the file: ", exc.what());
        return refuseSlideLink(*this, "syntax", suffix);
    }
    if (!isPlainFileName(name))
        return refuseSlideLink(*this, "syntax", suffix);

    const std::string path = stagedPath(name);
    // Set before the options are read, so a request with bad options also loses its staged file.
    const FileRemoveGuard removeStaged(path, true);

    SlideLinkUpdateOptions options;
    if (!options.read(tokens))
        return refuseSlideLink(*this, "syntax", suffix);
    if (options.hasSection)
    {
        suffix += " section=" + options.section;
        // The suffix is extended first so that this refusal names the section. An update concerns
        // either a section or a part, never both.
        if (options.repeatedSection || options.section.empty() || options.hasPart)
            return refuseSlideLink(*this, "syntax", suffix);
    }
    else if (options.hasSectionName)
        return refuseSlideLink(*this, "syntax", suffix);

    std::string source, time, section, sectionName;
    try
    {
        source = Uri::decode(sourceValue);
        time = Uri::decode(options.time);
        section = Uri::decode(options.section);
        sectionName = Uri::decode(options.sectionName);
    }
    catch (const std::exception& exc)
    {
        Log::error("slidelink update: cannot decode the source or the time: ", exc.what());
        return refuseSlideLink(*this, "syntax", suffix);
    }
    if (!isPlainText(source, 1, 1024) || !isPlainText(time, 0, 128) ||
        (options.hasSection && !isBracedGuid(section)) || !isPlainText(sectionName, 0, 384))
        return refuseSlideLink(*this, "syntax", suffix);
    // Done after the GUID check, so that the core and isSectionLinked see one spelling whatever
    // case the client used. Without a section the text stays empty.
    section = toUpper(section);

    if (isReadOnly())
    {
        Log::error("slidelink update: a read-only view does not refresh links");
        // The kind is "failed" for slide links, where slideimport says "failure"; clients see
        // these words.
        return refuseSlideLink(*this, "failed", suffix);
    }
    if (FileUtil::Stat(path).isAbsent())
    {
        Log::error("slidelink update: no file staged as [", name, "]");
        return refuseSlideLink(*this, "failed", suffix);
    }

    const std::shared_ptr<TOKitDocument> document = documentInView();
    const std::string fileUrl = Platform::fileUrlOfPath(path);
    if (options.hasSection)
        return slideLinkUpdateSection(source, section, fileUrl, time, sectionName, suffix);

    std::string notUpdated;
    // Without a "part=" option null is passed, not an empty text. A count of 0 is a success; only
    // a negative one means failure.
    const int count = document->refreshSlideSource(source.c_str(), fileUrl.c_str(), time.c_str(), notUpdated,
                                                   options.hasPart ? options.part.c_str() : nullptr);
    // The negative count does not say why. If the links still hold this source, and the part when
    // one was given, the refresh itself failed; otherwise there was no such link.
    if (count < 0)
        return refuseSlideLink(*this, isSlideSourceLinked(getSlideLinksJSON(), source, options.part) ? "failed"
                                                                                                      : "notlinked",
                               suffix);

    // All clients get the new list before the requester gets its answer. If that sending fails,
    // the "updated" reply is not sent.
    if (!docManager->sendToAllClients("slidelinks: " + getSlideLinksJSON()))
        return false;
    // notUpdated goes in as raw JSON, so it must not be quoted; an empty text becomes an empty
    // array to keep the reply valid.
    return sendTextFrame("slidelink: {\"status\":\"updated\",\"source\":" + quoted(source) +
                         ",\"count\":" + std::to_string(count) +
                         ",\"notUpdated\":" + (notUpdated.empty() ? std::string("[]") : notUpdated) + '}');
}

bool ChildSession::slideLinkUpdateSection(const std::string& source, const std::string& section,
                                          const std::string& fileUrl, const std::string& time,
                                          const std::string& sectionName, const std::string& suffix)
{
    // Expects values already checked and decoded, with the section in upper case. The staged file
    // still exists during this call because the guard lives in slideLinkUpdate.
    const int count = relayDocument()->refreshSlideSection(source.c_str(), section.c_str(), fileUrl.c_str(),
                                                           time.c_str(), sectionName.c_str());
    // Same reasoning as for a whole source: the links are read again to choose between "failed"
    // and "notlinked".
    if (count < 0)
        return refuseSlideLink(*this, isSectionLinked(getSlideLinksJSON(), source, section) ? "failed" : "notlinked",
                               suffix);

    if (!docManager->sendToAllClients("slidelinks: " + getSlideLinksJSON()))
        return false;
    return sendTextFrame("slidelink: {\"status\":\"updated\",\"source\":" + quoted(source) +
                         ",\"section\":" + quoted(section) + ",\"count\":" + std::to_string(count) + '}');
}

bool ChildSession::slideLinkBreak(const StringVector& tokens)
{
    // A "section=" token at any position selects the section form, so this search must come before
    // the strict three-token check for a part.
    for (std::size_t i = 2; i < tokens.size(); ++i)
    {
        std::string section;
        if (Protocol::getTokenString(tokens.view(i), "section", section))
            return slideLinkBreakSection(tokens, section);
    }

    std::string part;
    if (tokens.size() != 3 || !Protocol::getTokenString(tokens.view(2), "part", part) || !Util::isNumericOrGuid(part))
        return refuseSlideLink(*this, "syntax", std::string());

    const std::string suffix = " part=" + part;
    if (isReadOnly())
    {
        Log::error("slidelink break: a read-only view does not change links");
        return refuseSlideLink(*this, "failed", suffix);
    }
    // A refusal by the core is reported as "notlinked" without consulting the links, unlike a
    // failed update.
    if (!documentInView()->breakSlideLink(part.c_str()))
        return refuseSlideLink(*this, "notlinked", suffix);
    return sendTextFrame("slidelink: {\"status\":\"broken\",\"part\":" + quoted(part) + '}');
}

bool ChildSession::slideLinkBreakSection(const StringVector& tokens, const std::string& sectionValue)
{
    const std::string suffix = " section=" + sectionValue;
    // At most four tokens fit: the command, "break", "section=" and "slides=".
    if (tokens.size() >= 5)
        return refuseSlideLink(*this, "syntax", suffix);

    bool hasSection = false;
    bool hasSlides = false;
    int slides = 0;
    for (std::size_t i = 2; i < tokens.size(); ++i)
    {
        std::string ignored;
        const std::string_view token = tokens.view(i);
        // A second "section=" fails the flag test, does not match "slides" either, and so ends as
        // a syntax error. Of the "slides" values only 0 and 1 are accepted.
        if (Protocol::getTokenString(token, "section", ignored) && !hasSection)
            hasSection = true;
        else if (Protocol::getTokenInteger(token, "slides", slides) && !hasSlides && (slides == 0 || slides == 1))
            hasSlides = true;
        else
            return refuseSlideLink(*this, "syntax", suffix);
    }

    std::string section;
    try
    {
        section = Uri::decode(sectionValue);
    }
    catch (const std::exception& exc)
    {
        Log::error("slidelink break: cannot decode the section: ", exc.what());
        return refuseSlideLink(*this, "syntax", suffix);
    }
    if (!isBracedGuid(section))
        return refuseSlideLink(*this, "syntax", suffix);
    // Upper case here too, matching the form in which slideLinkUpdate hands sections to the core.
    section = toUpper(section);

    if (isReadOnly())
    {
        Log::error("slidelink break: a read-only view does not change links");
        return refuseSlideLink(*this, "failed", suffix);
    }
    // Without a "slides=" token the number is still 0, so the core receives false.
    if (!documentInView()->breakSectionLinks(section.c_str(), slides == 1))
        return refuseSlideLink(*this, "notlinked", suffix);
    return sendTextFrame("slidelink: {\"status\":\"broken\",\"section\":" + quoted(section) + '}');
}
