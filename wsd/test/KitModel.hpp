#pragma once
// Test helper: a kit as the broker tests play it, by the rules of the real
// one. What the broker sends waits in the kit's socket, stamped with the time
// it was sent; run(now) lets the kit work up to now as its run loop does: each
// round reads the socket and drains the document's queue (the core's queued
// callbacks first, then the lines in order), and a line may take time, during
// which the kit reads and answers nothing. Each rule names the kit function it
// mirrors; KitModelConformanceTest holds the model to the real kit. Given the
// document's file, the first load reads it and a save writes it as the core
// does (the user's file written in place), and the save's result
// carries the file's stamp taken right after, as the kit's does. Used by one
// thread.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "common/FileNames.hpp"
#include "common/FileStamp.hpp"
#include "common/test/TempDirectory.hpp"
#include "wsd/test/DocumentFolder.hpp"

class KitModel
{
public:
    using milliseconds = std::chrono::milliseconds;
    /// The duration of a command the core never comes back from: the kit hangs in it.
    static constexpr milliseconds Never = milliseconds::max();

    /// What the test decides as the kit takes a line; every choice has a default.
    struct Choices
    {
        /// How long the core works on the command of session id; Never: it hangs in it.
        std::function<milliseconds(const std::string& id, const std::string& command)> duration;
        /// Whether the core fails the save it is about to make.
        std::function<bool(const std::string& id)> saveFails;
        /// The core saved the document, with the edits it took so far (for the command that writing()
        /// names): it wrote the file given as path, whose time the test may set before the kit reads
        /// its stamp; without a path, the test writes what it keeps.
        std::function<void(const std::string& id)> wrote;
        /// Whether the core writes the file before it hangs in a save.
        std::function<bool(const std::string& id)> writesBeforeHang;
        /// The core saves the document as a new file at path (the kit's "saveas"): true when written.
        /// Without it, the core writes what it holds there.
        std::function<bool(const std::string& id, const std::string& path)> savedAs;
        /// The core took an edit.
        std::function<void(const std::string& id, const std::string& text)> edited;
        /// The kit dropped a command for a session it does not have.
        std::function<void(const std::string& id, const std::string& command)> dropped;
        /// The kit read "exit": it ends.
        std::function<void()> exited;
        /// Save results say whether the document was modified before the save, as the kit's do;
        /// off for tests that match the result's text without it.
        bool wasModified = false;
        /// The document's file; without one, a save writes nothing and its result has no stamp.
        std::string path;
    };

    /// send: writes one message to the broker.
    KitModel(std::function<void(const std::string&)> send, Choices choices)
        : _send(std::move(send))
        , _choices(std::move(choices))
    {
    }
    explicit KitModel(std::function<void(const std::string&)> send)
        : KitModel(std::move(send), Choices{})
    {
    }

    /// A message the broker sent at the time sentAt; it waits in the socket.
    void receive(const std::string& message, milliseconds sentAt)
    {
        _socket.push_back({message, sentAt, ++_received});
    }

    /// How many messages the kit was sent so far: the ordinal of the last.
    uint64_t received() const { return _received; }
    /// The ordinal of the message whose save the core writes, while it does.
    uint64_t writing() const { return _writing; }

    /// Lets the kit work until now.
    void run(milliseconds now)
    {
        // KitSocketPoll::kitPoll: reads, drains, and again at once while the drain left work.
        for (int round = 0; round < 1000; ++round)
        {
            if (_hung || _ended)
                return;
            if (_running)
            {
                if (_running->endsAt > now)
                    return;
                _at = _running->endsAt;
                const Running done = std::move(*_running);
                _running.reset();
                finish(done);
                // The drain the long command held up goes on with the lines it had read.
                if (!drainLines())
                    return;
                continue;
            }
            _at = std::max(_at, now);
            if (_callbacks.empty() && _queue.empty() && _socket.empty())
                return;
            read();
            // Document::drainQueue: the core's callbacks go out before any line is handled.
            drainCallbacks();
            if (!drainLines())
                return;
        }
    }

    /// When the command under way ends, if one is (and the kit is not stuck in it).
    std::optional<milliseconds> nextWake() const
    {
        if (_running && !_hung && !_ended)
            return _running->endsAt;
        return std::nullopt;
    }

    /// The core holds edits it has not written.
    bool modified() const { return _modified; }
    /// The document as the core holds it, as a save writes it.
    const std::string& content() const { return _content; }

    /// From now on the kit is stuck in what it does, or in the next command it takes.
    void hang() { _hung = true; }
    bool hung() const { return _hung; }

private:
    struct Message
    {
        std::string text;
        milliseconds sentAt;
        uint64_t ordinal = 0;
    };

    struct Session
    {
        int viewId = -1;
    };

    struct Running
    {
        std::string id;
        std::string command;
        milliseconds endsAt;
        uint64_t ordinal = 0;
    };

    /// A core callback queued for a session's view (KitQueue::putCallback).
    struct Callback
    {
        /// Empty for the document's callbacks, which every view hears.
        std::string id;
        std::string line;
    };

    /// KitWebSocketHandler::handleMessage: "session" and "exit" are taken as read, "child-" lines queued.
    void read()
    {
        while (!_socket.empty() && _socket.front().sentAt <= _at)
        {
            Message message = std::move(_socket.front());
            _socket.pop_front();
            const std::string& text = message.text;
            if (text == "exit")
            {
                // KitWebSocketHandler::handleExit: the document goes, and with it the connection.
                _ended = true;
                if (_choices.exited)
                    _choices.exited();
                return;
            }
            if (text.starts_with("session "))
            {
                // KitWebSocketHandler::handleSessionMessage: the session exists before its load.
                const std::size_t end = text.find(' ', 8);
                _sessions.try_emplace(text.substr(8, end - 8));
            }
            else if (text.starts_with("child-"))
                _queue.push_back(std::move(message));
        }
    }

    /// Document::drainCallbacks: in order; a callback of a view that is gone is dropped.
    void drainCallbacks()
    {
        std::vector<Callback> callbacks = std::exchange(_callbacks, {});
        for (const Callback& callback : callbacks)
            deliver(callback);
    }

    /// Document::deliverCallback: a view's callback to that view, the document's to every view
    /// (ChildSession::qvKitCallback: a session still loading keeps it for a replay nobody asks for).
    void deliver(const Callback& callback)
    {
        if (callback.id.empty())
        {
            for (const auto& [id, session] : _sessions)
                if (session.viewId >= 0)
                    _send("client-" + id + ' ' + callback.line);
            return;
        }
        // "Session [...] is no longer active to process [...] message to Master Session."
        if (_sessions.contains(callback.id))
            _send("client-" + callback.id + ' ' + callback.line);
    }

    /// Document::drainLines; false when a command holds the kit past the time given.
    bool drainLines()
    {
        while (!_queue.empty())
        {
            const Message message = std::move(_queue.front());
            _queue.pop_front();
            const std::size_t blank = message.text.find(' ');
            const std::string id = message.text.substr(6, blank - 6);
            const std::string command = blank == std::string::npos ? std::string() : message.text.substr(blank + 1);
            // Document::forwardToChild: "Child session [...] not found to forward message".
            if (!_sessions.contains(id))
            {
                if (_choices.dropped)
                    _choices.dropped(id, command);
                continue;
            }
            if (command == "disconnect")
            {
                disconnect(id);
                continue;
            }
            const milliseconds took = _choices.duration ? _choices.duration(id, command) : milliseconds(0);
            if (took == Never)
            {
                _hung = true;
                if (command.starts_with("save ") && _choices.writesBeforeHang && _choices.writesBeforeHang(id))
                    write(id, message.ordinal);
            }
            if (took > milliseconds(0))
            {
                // ChildSession's LongCoreCall: the run loop is in the core, the socket unread.
                _running = Running{id, command, took == Never ? Never : _at + took, message.ordinal};
                return false;
            }
            finish(Running{id, command, _at, message.ordinal});
        }
        return true;
    }

    /// Document::disconnectChild, after every queued callback went out in order (so a save's
    /// answer precedes its "disconnected:", and no other view's news comes after it); then
    /// Document::onUnload, as the session goes: the core drops the view, or keeps the last one
    /// for the next load, and the views left hear who is still there.
    void disconnect(const std::string& id)
    {
        drainCallbacks();
        const int viewId = _sessions[id].viewId;
        if (viewId == _editorId)
            _editorId = -1;
        _send("client-" + id + " disconnected:");
        _sessions.erase(id);
        if (viewId < 0)
            return;
        if (_views.size() > 1)
            _views.erase(viewId);
        else
            _keptView = viewId;
        notifyViewInfo();
    }

    /// Document::notifyViewInfo: every session, loaded or not, hears the core's views.
    void notifyViewInfo()
    {
        std::string views;
        for (const int view : _views)
            views += (views.empty() ? "{\"id\":" : ",{\"id\":") + std::to_string(view) + '}';
        for (const auto& [id, session] : _sessions)
            _send("client-" + id + " viewinfo: [" + views + ']');
    }

    /// ChildSession::loadDocument: a view is made (a view the core kept for the next load goes),
    /// and reported: its status, the views, the editor, and last that it loaded.
    void load(const std::string& id, Session& session)
    {
        if (session.viewId >= 0)
        {
            _send("client-" + id + " error: cmd=load kind=docalreadyloaded");
            return;
        }
        const bool first = !_documentLoaded;
        _documentLoaded = true;
        // The core reads the file once; every later view shares what it read.
        if (first && !_choices.path.empty())
            _content = readAll(_choices.path);
        const int viewId = _nextViewId++;
        session.viewId = viewId;
        _views.insert(viewId);
        if (_keptView >= 0)
            _views.erase(std::exchange(_keptView, -1));
        const std::string view = std::to_string(viewId);
        _send("client-" + id + " status: {\"type\":\"text\",\"viewid\":" + view + '}');
        notifyViewInfo();
        _send("client-" + id + " editor: " + std::to_string(_editorId));
        _send("client-" + id + " loaded: viewid=" + view + " views=" + std::to_string(_views.size()) +
              (first ? " isfirst=true" : " isfirst=false"));
    }

    /// The command's end: what ChildSession and the core answer.
    void finish(const Running& done)
    {
        const std::string& id = done.id;
        const std::string& command = done.command;
        const std::string keyword = command.substr(0, command.find(' '));
        const auto session = _sessions.find(id);
        if (session == _sessions.end())
            return;
        if (keyword == "load")
            return load(id, session->second);
        // ChildSession::_handleInput: a session without its view refuses every command that needs one.
        if (session->second.viewId < 0)
        {
            if (!BeforeLoad.contains(keyword))
                _send("client-" + id + " error: cmd=" + keyword + " kind=nodocloaded");
            return;
        }
        if (keyword == "textinput")
        {
            const std::string text = command.substr(command.rfind('=') + 1);
            _content += '\n' + text;
            if (_choices.edited)
                _choices.edited(id, text);
            // The core reports the change to every view through a callback, drained later.
            if (!_modified)
                _callbacks.push_back({std::string(), "statechanged: .uno:ModifiedStatus=true"});
            _modified = true;
        }
        else if (keyword == "save")
            save(id, command, done.ordinal);
        else if (keyword == "saveas")
            saveAs(id, command);
    }

    /// ChildSession::saveAs for a "file:" URL: the core writes the document there, which leaves it
    /// modified and its own file as it was; answered at once, not through a callback. The URL is read
    /// as the kit and the core read it: a malformed escape is a syntax error, the path is decoded
    /// once and ends at a '?' or '#'. A save the core failed under a file name without an extension
    /// is tried once more with the document type's (a text document's), and the answer names that.
    void saveAs(const std::string& id, const std::string& command)
    {
        const std::size_t at = command.find("url=");
        const std::string url =
            at == std::string::npos ? std::string() : command.substr(at + 4, command.find(' ', at) - at - 4);
        Poco::URI read;
        try
        {
            read = Poco::URI(url);
        }
        catch (const Poco::SyntaxException&)
        {
            _send("client-" + id + " error: cmd=saveas kind=syntax");
            return;
        }
        const std::string path = read.getScheme() == "file" ? read.getPath() : std::string();
        const auto saveAt = [&](const std::string& at)
        {
            return !at.empty() && (_choices.savedAs ? _choices.savedAs(id, at)
                                                    : DocumentFolder::writeAsTheCore(at, _content));
        };
        bool written = saveAt(path);
        std::string answered = url;
        if (!written && !path.empty() && FileUtil::extractFileExtension(path.substr(path.rfind('/') + 1)).empty())
        {
            const std::string extension = FileUtil::defaultSaveAsExtension(TextDocument);
            answered = url + extension;
            written = saveAt(path + extension);
        }
        if (written)
            _send("client-" + id + " saveas: url=" + answered + " filename=");
        else
        {
            std::string name;
            Poco::URI::encode(path.substr(path.rfind('/') + 1), "", name);
            _send("client-" + id + " error: cmd=saveas kind=savefailed filename=" + name);
        }
    }

    /// The core's save of the document, in place (DocumentFiles::writeFile); false when it could not be
    /// written.
    bool write(const std::string& id, uint64_t ordinal)
    {
        if (!_choices.path.empty() && !DocumentFolder::writeAsTheCore(_choices.path, _content))
            return false;
        _writing = ordinal;
        if (_choices.wrote)
            _choices.wrote(id);
        _writing = 0;
        return true;
    }

    /// ChildSession::handleSave and the core's save: the result is a callback of the saving view.
    void save(const std::string& id, const std::string& command, uint64_t ordinal)
    {
        const bool fails = _choices.saveFails && _choices.saveFails(id);
        const bool wasModified = _modified;
        const bool skip = !_modified && command.find("\"DontSaveIfUnmodified\"") != std::string::npos;
        std::string value;
        if (fails)
            value = "boom";
        else if (skip)
            value = "unmodified";
        else if (!write(id, ordinal))
            value = "Cannot write";
        else
        {
            if (_modified)
                _callbacks.push_back({std::string(), "statechanged: .uno:ModifiedStatus=false"});
            _modified = false;
        }
        const bool success = value.empty();
        std::string result = std::string("{\"commandName\":\".uno:Save\",\"success\":") + (success ? "true" : "false") +
                             ",\"result\":{\"type\":\"string\",\"value\":\"" + value + "\"}" +
                             (_choices.wasModified ? std::string(",\"wasModified\":") + (wasModified ? "true" : "false")
                                                   : std::string()) +
                             '}';
        // Document::viewCallback: the kit adds the file's stamp as it hears of the result, right after
        // the core's write: the result names this save's own version, whatever is written after it.
        if (const std::optional<FileStamp> stamp = _choices.path.empty() ? std::nullopt : FileStamp::of(_choices.path))
            result = stamp->addedTo(result);
        _callbacks.push_back({id, "unocommandresult: " + result});
    }

    std::function<void(const std::string&)> _send;
    Choices _choices;
    std::deque<Message> _socket;
    std::deque<Message> _queue;
    std::vector<Callback> _callbacks;
    std::map<std::string, Session> _sessions;
    /// The core's views, and the one it keeps after the last view left.
    std::set<int> _views;
    int _keptView = -1;
    /// ActiveEditor: no view has been busy enough to be the editor.
    int _editorId = -1;
    bool _documentLoaded = false;
    std::optional<Running> _running;
    /// The kit's own clock: where its work has got to.
    milliseconds _at{0};
    uint64_t _received = 0;
    uint64_t _writing = 0;
    /// The document as the core holds it: the file as the first load read it, and the edits since.
    std::string _content;
    int _nextViewId = 0;
    /// The core's type of the document the model holds: text, as its status says.
    static constexpr int TextDocument = 0;
    /// ChildSession's beforeLoadHandlers: what a session takes before its view exists.
    static inline const std::set<std::string> BeforeLoad = {"dummymsg", "dialogevent", "commandvalues",
        "extractlinktargets", "extractdocumentstructure", "transformdocumentstructure", "getthumbnail", "addconfig",
        "userpersistence"};
    bool _modified = false;
    bool _hung = false;
    bool _ended = false;
};
