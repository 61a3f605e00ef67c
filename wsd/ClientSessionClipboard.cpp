// Copied HTML carries the view it came from: the kit's text selection is
// wrapped in an element whose "data-mirlorigin" names this view's clipboard
// URL before it reaches the page. Broker thread.

#include <sstream>

#include <Poco/StreamCopier.h>

#include "common/Log.hpp"
#include "common/Message.hpp"
#include "common/Protocol.hpp"
#include "common/Util.hpp"
#include "wsd/ClientSession.hpp"

namespace
{
// The line break belongs to the prefix, so the content left after stripping it begins at its first
// payload byte, where the plain-text and JSON checks look.
const std::string SelectionPrefix = "textselectioncontent:\n";
} // namespace

std::shared_ptr<Message> ClientSession::postProcessTextSelection(const std::shared_ptr<Message>& payload) const
{
    const std::string_view data = payload->text();
    std::ostringstream output;
    std::string_view content = data;
    if (data.size() > SelectionPrefix.size() - 1 && data.substr(0, SelectionPrefix.size()) == SelectionPrefix)
    {
        output << SelectionPrefix;
        content = data.substr(SelectionPrefix.size());
    }
    std::istringstream input{std::string(content)};
    // On false the partly written output is dropped and the caller gets the same message object
    // back, unchanged.
    if (!postProcessCopyPayload(input, output))
        return payload;
    const std::string rewritten = output.str();
    return std::make_shared<Message>(rewritten.data(), rewritten.size(), Message::Dir::Out);
}

bool ClientSession::postProcessCopyPayload(std::istream& input, std::ostream& output) const
{
    char head[10];
    input.read(head, sizeof(head));
    if (input.gcount() == sizeof(head) && std::string_view(head, sizeof(head)) == "text/plain")
        return false;
    // A payload shorter than ten bytes leaves the stream failed, and a failed stream ignores
    // seekg; the state is cleared before each rewind for that reason.
    input.clear();
    input.seekg(0);
    const bool json = input.peek() == '{';
    input.clear();
    input.seekg(0);

    if (Util::copyStreamUntil(input, &output, "<body") && Util::copyStreamUntil(input, &output, ">"))
    {
        // The '>' that ends the body tag is written by hand and skipped in the input, so the
        // wrapper lands directly after it, whatever attributes the tag has.
        output << '>';
        input.ignore(1);
        const std::string origin = buildClipboardUrl(true);
        Log::trace(getName(), ": Inject clipboard mirl origin of '", Protocol::redactSecrets(origin), '\'');
        // In a JSON payload the HTML sits inside a string, so the quotes and the line break are
        // written as escapes to keep that string whole.
        if (json)
            output << "<div id=\\\"meta-origin\\\" data-mirlorigin=\\\"" << origin << "\\\">\\n";
        else
            output << "<div id=\"meta-origin\" data-mirlorigin=\"" << origin << "\">\n";
        if (Util::copyStreamUntil(input, &output, "</body>"))
            output << "</div>";
        // The search may have run to the end of the input; its state is cleared before the rest is
        // copied.
        input.clear();
        Poco::StreamCopier::copyStream(input, output, 8192);
        return true;
    }
    if (json)
        Log::debug(getName(), ": Missing <body> in textselectioncontent/clipboardcontent payload");
    return false;
}
