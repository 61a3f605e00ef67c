/*
 * Plays an editor page and a tab strip page without a browser, speaking the editor's text protocol
 * from a list of scripted steps. Host scripts are recognised by their text, not run: a delivery
 * script carries a server message, which is printed, may be answered through the site, and may
 * move the steps on. An editor page first sends its handshake and load request, asks for a first
 * screen on the first status message, and starts the steps at the first acknowledged tile after
 * that. Typing and saving hold the next step back until the matching server message arrives.
 */
#include "platform/win32/webview2/ScriptedEditorPage.hpp"

#include "platform/win32/Messages.hpp"
#include "platform/win32/Utf16.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

#include <Poco/Base64Decoder.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace Platform
{
namespace
{
// Stops just before the name of the page function that decodes the payload, so that name may vary.
constexpr std::string_view DeliveryPrefix = "window.TheFakeWebSocket.onmessage({'data': window.";
constexpr std::string_view DeliverySuffix = "')});";
// This script and the two below are compared whole with what the host runs; a difference of one
// space makes the page ignore the script.
constexpr std::string_view CloseScript =
    "try {  if (window.app && window.app.map      && typeof window.app.map._saveAndClose === 'function')    "
    "window.app.map._saveAndClose();  else window.postMobileMessage('CLOSE_WINDOW');} catch (e) { "
    "window.postMobileMessage('CLOSE_WINDOW'); }";
constexpr std::string_view ThumbnailScript =
    "if (window.app && window.app.map && window.app.map.requestTabThumbnail)  window.app.map.requestTabThumbnail();";
constexpr std::string_view BackstageScript = "window.app?.map?.backstageView?.returnToDocumentView()";
/// A one-pixel PNG: what the page draws is not the point here.
constexpr std::string_view Thumbnail =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

std::string percentDecode(std::string_view text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // An escape needs two characters after the percent sign; a cut-off one at the end, such as
        // "%4", is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size())
        {
            decoded += static_cast<char>(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
            i += 2;
        }
        else
            decoded += text[i];
    }
    return decoded;
}

std::string percentEncode(std::string_view text)
{
    static const char* digits = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text)
    {
        // A plain char may be negative for bytes from 0x80 up, which isalnum does not accept and
        // which would break the digit index. The two UTF-8 bytes C3 A9 become %C3%A9.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~')
            encoded += c;
        else
            encoded.append({ '%', digits[byte >> 4], digits[byte & 15] });
    }
    return encoded;
}

/// The query of an address as keys and decoded values.
std::map<std::string, std::string> queryOf(const std::string& address)
{
    std::map<std::string, std::string> query;
    const std::size_t start = address.find('?');
    if (start == std::string::npos)
        return query;
    std::istringstream fields(address.substr(start + 1));
    for (std::string field; std::getline(fields, field, '&');)
    {
        const std::size_t equals = field.find('=');
        // Values are decoded after the split, so an encoded %26 stays inside its value instead of
        // ending the field. A field without "=" maps to an empty value, and a repeated key keeps
        // its last value.
        query[field.substr(0, equals)] = equals == std::string::npos ? "" : percentDecode(field.substr(equals + 1));
    }
    return query;
}

std::string base64Decode(std::string_view text)
{
    std::istringstream encoded{ std::string(text) };
    Poco::Base64Decoder decoder(encoded);
    return std::string(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
}

/// The server message inside a delivery script; false for any other script.
bool deliveredMessage(std::string_view script, std::string& message)
{
    if (!script.starts_with(DeliveryPrefix) || !script.ends_with(DeliverySuffix))
        return false;
    // Searches past the prefix for the opening of the call's argument. For a script ending in
    // window.f('YWI=')}); the text between the quotes is YWI=, which decodes to "ab".
    const std::size_t start = script.find("('", DeliveryPrefix.size());
    if (start == std::string_view::npos)
        return false;
    const std::size_t from = start + 2;
    message = base64Decode(script.substr(from, script.size() - DeliverySuffix.size() - from));
    return true;
}

/// The first line, and only the size of the bytes after it (tiles, images).
std::string describe(const std::string& message)
{
    const std::size_t end = message.find('\n');
    if (end == std::string::npos)
        return message;
    // The count includes the newline itself: "tile: x" followed by a newline and three bytes is
    // shown as "tile: x [+4 bytes]".
    return message.substr(0, end) + " [+" + std::to_string(message.size() - end) + " bytes]";
}

/// The acknowledgement of a tile message, empty for any other message.
std::string acknowledgement(const std::string& message)
{
    if (!message.starts_with("tile:") && !message.starts_with("delta:"))
        return std::string();
    const std::size_t at = message.find(" wid=");
    // The id must stand in the first line, as the bytes after it are image data that could hold
    // the same text by chance. Without a newline find gives npos, and the test lets the match
    // through.
    if (at == std::string::npos || at > message.find('\n'))
        return std::string();
    const std::size_t from = at + 5;
    // Takes the id up to the next space or line end: "tile: part=0 wid=42 ver=1" is answered with
    // "tileprocessed wids=42".
    return "tileprocessed wids=" + message.substr(from, message.find_first_of(" \n", from) - from);
}

// One editor view as a small state machine. Server messages come in through executeScript and
// receive; answers leave through send. The steps and the host's close request share the waiting
// state, and once closing is set no further step starts.
class ScriptedEditorPage : public Page
{
public:
    ScriptedEditorPage(const std::string& address, std::shared_ptr<PageSite> site,
                       std::shared_ptr<const ScriptedPageSettings> settings)
        : site(std::move(site))
        , settings(std::move(settings))
    {
        const auto query = queryOf(address);
        const auto starter = query.find("starterMode");
        // Only the exact value "true" selects the start page; it opens no document and plays only
        // the "start" steps.
        starterMode = starter != query.end() && starter->second == "true";
        const auto path = query.find("file_path");
        filePath = path == query.end() ? std::string() : path->second;
    }

    ~ScriptedEditorPage() override
    {
        // Printed when the view navigates elsewhere or drops its page, so the output shows when
        // the document's page really ended.
        if (!starterMode)
            print("closed: " + filePath);
    }

    void loaded() override
    {
        if (starterMode)
        {
            print("start page");
            // The start page's steps are its own: "start <message>" lines, sent as page messages.
            for (const std::string& step : settings->steps)
                if (step.starts_with("start "))
                {
                    print("step: " + step);
                    send(step.substr(6));
                }
            return;
        }
        // The order matters to the protocol: the greeting and the client's version line go out
        // before the document is asked for. The steps wait for the server's replies.
        send("HULLO");
        send(handshake());
        send("load url=" + filePath);
    }

    std::u16string executeScript(std::u16string_view script) override
    {
        // The tests go from the delivery form to the exact scripts. A script that matches none has
        // no effect, and the result is "null" in each case.
        const std::string text = utf16ToUtf8(script);
        std::string message;
        if (deliveredMessage(text, message))
            receive(message);
        else if (text == CloseScript)
            closeRequested();
        else if (text == ThumbnailScript)
            send("TABTHUMBNAIL " + std::string(Thumbnail));
        else if (text == BackstageScript)
            print("backstage: back to the document");
        return u"null";
    }

private:
    // The server message that the current step needs before the next may run.
    enum class Wait
    {
        Nothing,
        Invalidation,
        SaveResult,
    };

    void print(const std::string& line) const
    {
        if (settings->print)
            settings->print(line);
    }

    // The "MSG " prefix marks a line of the protocol; a failed load is reported with "ERR "
    // instead. The site delivers the message later, so no host handler runs inside this call.
    void send(const std::string& line) { site->postWebMessage(utf8ToUtf16("MSG " + line)); }

    std::string handshake() const
    {
        using namespace std::chrono;
        const auto wallClock = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        // performance.now() is a positive fraction of milliseconds.
        const double performanceClock = duration<double, std::milli>(steady_clock::now() - created).count() + 0.001;
        char clocks[64];
        // The added 0.001 keeps the second clock above zero when printed with three decimals, even
        // right after creation. After 12.5 ms the line ends in "12.501".
        std::snprintf(clocks, sizeof(clocks), " %lld %.3f", static_cast<long long>(wallClock), performanceClock);
        return "mirlclient 0.1" + std::string(clocks);
    }

    void receive(const std::string& message)
    {
        print(describe(message));
        // Later status messages must not ask for the first screen again, hence the flag.
        if (message.starts_with("status:") && !askedFirstScreen)
        {
            askedFirstScreen = true;
            requestFirstScreen();
        }
        else if (message.starts_with("statechanged: .uno:ModifiedStatus="))
            reportModified(message.starts_with("statechanged: .uno:ModifiedStatus=true"));
        else if (message.starts_with("invalidatetiles:") && waiting == Wait::Invalidation)
            stepDone();
        else if (message.starts_with("unocommandresult:") && message.find("\".uno:Save\"") != std::string::npos)
            saved();
        else if (message.starts_with("error: cmd=load kind=faileddocloading"))
            loadFailed(message);
        // Checked apart from the chain above, for tiles keep coming whatever the steps wait for.
        // The first one acknowledged after the first screen request starts the steps, once; by
        // then the document has been drawn.
        if (const std::string ack = acknowledgement(message); !ack.empty())
        {
            send(ack);
            if (askedFirstScreen && !playing)
            {
                playing = true;
                nextStep();
            }
        }
    }

    /// The editor tells the host of each modified-state change, as its tab shows it.
    void reportModified(bool now)
    {
        // Kept for closeRequested, which decides by it whether a save is needed.
        modified = now;
        send(std::string("COMMANDSTATECHANGED {\"commandName\":\".uno:ModifiedStatus\",\"state\":\"")
             + (now ? "true" : "false") + "\"}");
    }

    void requestFirstScreen()
    {
        // One tile is 256 pixels or 3840 twips wide, so 15 twips make a pixel. The visible area of
        // 15360 by 7680 is therefore 4 by 2 tiles, and the request below lists those eight
        // positions pairwise: the fifth is x=0, y=3840.
        send("clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840");
        send("clientvisiblearea x=0 y=0 width=15360 height=7680");
        send("tilecombine nviewid=0 part=0 width=256 height=256 tileposx=0,3840,7680,11520,0,3840,7680,11520 "
             "tileposy=0,0,0,0,3840,3840,3840,3840 tilewidth=3840 tileheight=3840");
    }

    void save()
    {
        // Replaces any wait for an invalidation. That happens when the host closes during a "type"
        // step, and loses nothing, since closing stops the steps.
        waiting = Wait::SaveResult;
        send("save dontTerminateEdit=1 dontSaveIfUnmodified=1");
    }

    void saved()
    {
        // Cleared for a save the page did not ask for as well; only an awaited result goes on to
        // the closing or the next step.
        typedSinceSave = false;
        if (waiting != Wait::SaveResult)
            return;
        if (closing)
        {
            waiting = Wait::Nothing;
            agreeToClose();
            return;
        }
        stepDone();
    }

    /// The host's close script: save what is unsaved, then agree.
    void closeRequested()
    {
        closing = true;
        // typedSinceSave covers text already sent whose modified state has not come back yet. With
        // a save under way neither branch runs: its result reaches saved(), which sees closing and
        // agrees then.
        if ((modified || typedSinceSave) && waiting != Wait::SaveResult)
            save();
        else if (waiting != Wait::SaveResult)
            agreeToClose();
    }

    /// Tells the user why, as the editor page's notice does: on standard error, and to the host.
    void loadFailed(const std::string& message)
    {
        const std::size_t at = message.find(" errordetail=");
        std::string reason;
        if (at != std::string::npos)
        {
            // 13 is the length of " errordetail=". A value "No%20access" gives the reason "No
            // access"; a missing or empty one falls back to the file name.
            const std::size_t from = at + 13;
            reason = percentDecode(message.substr(from, message.find_first_of(" \n", from) - from));
        }
        // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is used as
        // the name.
        if (reason.empty())
            reason = "Cannot open " + percentDecode(filePath.substr(filePath.rfind('/') + 1)) + ".";
        std::fprintf(stderr, "error: %s\n", reason.c_str());
        site->postWebMessage(utf8ToUtf16("ERR " + reason));
    }

    void agreeToClose()
    {
        print("sent: BYE");
        send("BYE");
    }

    void stepDone()
    {
        // Cleared first, because nextStep may set a new wait that must remain.
        waiting = Wait::Nothing;
        nextStep();
    }

    // Runs one step and returns if it has to wait; steps with nothing to wait for call this again
    // at once. With "type ab", "msg x", "save", the invalidation after the typing sends x and the
    // save together, and the save result then ends the wait.
    void nextStep()
    {
        if (closing || nextStepIndex >= settings->steps.size())
            return;
        // The index moves on before the step runs, so the nested calls below find the following
        // step.
        const std::string step = settings->steps[nextStepIndex++];
        print("step: " + step);
        if (step.starts_with("type "))
        {
            typedSinceSave = true;
            waiting = Wait::Invalidation;
            // Encoding keeps spaces in the typed text from splitting the message: "type a b" sends
            // "text=a%20b".
            send("textinput id=0 text=" + percentEncode(step.substr(5)));
        }
        else if (step == "save")
            save();
        else if (step == "close")
            postMessage(site->window(), WM_CLOSE, 0, 0);
        else if (step == ".uno:CloseWin")
            send("uno .uno:CloseWin");
        else if (step.starts_with("msg "))
        {
            send(step.substr(4));
            nextStep();
        }
        else if (step.starts_with("start "))
            nextStep();
        else
        {
            print("error: unknown step " + step);
            nextStep();
        }
    }

    const std::shared_ptr<PageSite> site;
    const std::shared_ptr<const ScriptedPageSettings> settings;
    // Zero point of the performance clock in the handshake.
    const std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
    bool starterMode = false;
    std::string filePath;
    bool askedFirstScreen = false;
    bool playing = false;
    bool modified = false;
    bool typedSinceSave = false;
    bool closing = false;
    Wait waiting = Wait::Nothing;
    std::size_t nextStepIndex = 0;
};

/// The tab strip's page: prints "strip: modified=true|false" when whether any tab
/// shows as modified changes.
class ScriptedStripPage : public Page
{
public:
    explicit ScriptedStripPage(std::shared_ptr<const ScriptedPageSettings> settings) : settings(std::move(settings)) {}

    void loaded() override {}
    std::u16string executeScript(std::u16string_view) override { return u"null"; }

    // A search in the text, not a parse: one modified tab is enough to match. The state starts as
    // false, so a first list without modified tabs prints nothing.
    void hostMessage(std::u16string_view json) override
    {
        const std::string text = utf16ToUtf8(json);
        if (text.find("\"signal\":\"tabsChanged\"") == std::string::npos)
            return;
        // The tab list travels as a JSON string, so its quotes are escaped.
        const bool now = text.find("\\\"modified\\\":true") != std::string::npos;
        if (now == modified)
            return;
        modified = now;
        if (settings->print)
            settings->print(std::string("strip: modified=") + (now ? "true" : "false"));
    }

private:
    const std::shared_ptr<const ScriptedPageSettings> settings;
    bool modified = false;
};
} // namespace

ScriptedPageSettings scriptedPageSettingsFromEnvironment()
{
    ScriptedPageSettings settings;
    settings.print = [](const std::string& line) {
        // Writes by length, so a message with a zero byte is not cut short. The flush lets a
        // reader on a pipe see each line as it happens.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    if (const auto path = ProcessEnvironment::get(PageStepsVariable))
    {
        // A file that cannot be opened yields no lines, which leaves the pages without steps.
        std::ifstream file(*path);
        for (std::string line; std::getline(file, line);)
            if (!line.empty())
                settings.steps.push_back(line);
    }
    return settings;
}

PageBackEnd scriptedPageBackEnd(ScriptedPageSettings settings)
{
    // One constant copy serves the pages made by this back end; each editor page keeps its own
    // position in the steps.
    auto shared = std::make_shared<const ScriptedPageSettings>(std::move(settings));
    return [shared](std::u16string_view uri, std::shared_ptr<PageSite> site) -> std::unique_ptr<Page> {
        const std::string address = utf16ToUtf8(uri);
        // The query is cut off first, so the endings are tested on the path alone. An address with
        // neither ending gets null, which leaves its view blank.
        const std::string path = address.substr(0, address.find('?'));
        if (path.ends_with("/mirl/qtapp-tabstrip.html"))
            return std::make_unique<ScriptedStripPage>(shared);
        if (!path.ends_with("/mirl/mirl.html"))
            return nullptr;
        return std::make_unique<ScriptedEditorPage>(address, std::move(site), shared);
    };
}
} // namespace Platform
