// A view's load request: the page's "load" becomes the kit's "load" line,
// carrying the view's options completed from the session, the broker and the
// configuration. Broker thread.

#include <cctype>
#include <string>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "common/ConfigUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "platform/fileurl/FileUrl.hpp"
#include "wsd/ClientInput.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"

namespace
{
// Percent-encodes a free-text value so that it stays one token of the blank-separated load line:
// "a b" becomes "a%20b". The empty second argument adds no characters to those the library escapes
// by default, so '=' and '&' pass through as they are.
std::string encoded(const std::string& value)
{
    std::string out;
    Poco::URI::encode(value, "", out);
    return out;
}

/// " name=value" when value is not empty.
std::string field(const char* name, const std::string& value)
{
    // The leading blank is part of the result, so calls can be appended one after another. The
    // value goes in unencoded: text that may hold blanks must pass through encoded() first, as
    // lang and authorprivateinfo do.
    return value.empty() ? std::string() : std::string(" ") + name + '=' + value;
}

/// A Windows drive path ("C:/...") gets the "/" that makes it absolute; its bytes are kept as they are.
std::string documentUri(const Poco::URI& uri)
{
    const std::string& path = uri.getPath();
    // The shortest path handled here is four characters, such as "C:/a"; a bare "C:/" and other
    // schemes take the library's own text. The cast is needed because isalpha is undefined for a
    // negative char, which a non-ASCII byte can be.
    if (uri.getScheme() != "file" || path.size() < 4 || !std::isalpha(static_cast<unsigned char>(path[0])) ||
        path[1] != ':' || path[2] != '/')
        return uri.toString();
    std::string text = Platform::fileUrlOfPath(path, uri.getHost());
    // The raw query is still percent-encoded and is copied as it is. getFragment() returns decoded
    // text, so the fragment has to be encoded again below; encode() appends to text and does not
    // replace it.
    if (!uri.getRawQuery().empty())
        text += '?' + uri.getRawQuery();
    if (!uri.getFragment().empty())
    {
        text += '#';
        Poco::URI::encode(uri.getFragment(), "", text);
    }
    return text;
}
} // namespace

bool ClientSession::handleLoad(const ClientInput& in)
{
    // loadDocument sets the URL, so a non-empty one means this session has already asked for its
    // document. A second plain load is refused before it can change the view's options.
    if (!docURL().empty())
    {
        sendTextFrameAndLogError("error: cmd=load kind=docalreadyloaded");
        return false;
    }
    return loadDocument(in.buffer, in.length, in.tokens, in.docBroker);
}

bool ClientSession::handleLoadWithPassword(const ClientInput& in)
{
    // Unlike handleLoad, this does not look at docURL(), so a page can ask again with a password
    // after a first load has set the URL. A missing or empty password leaves the stored one
    // untouched, and the load goes ahead all the same.
    std::string password;
    if (in.tokens.size() >= 2 && Protocol::getTokenString(in.tokens.view(1), "password", password) &&
        !password.empty())
    {
        setHaveDocPwd(true);
        setDocPwd(password);
    }
    return loadDocument(in.buffer, in.length, in.tokens, in.docBroker);
}

// Applies the page's options to the session first, then builds the kit's line from the session's
// getters, so the page's tokens are not copied through. The result is that of forwardToChild, or
// false once an error has been sent to the page.
bool ClientSession::loadDocument(const char* /*buffer*/, int /*length*/, const StringVector& tokens,
                                 const std::shared_ptr<DocumentBroker>& docBroker)
{
    if (tokens.size() < 2)
    {
        sendTextFrameAndLogError("error: cmd=load kind=syntax");
        return false;
    }

    try
    {
        Log::info(getName(), ": Requesting document load from child.");
        std::string part;
        for (std::size_t i = 1; i < tokens.size(); ++i)
        {
            const std::string token = tokens[i];
            // Splits at the first '=' only, so a value may contain more of them: "a=b=c" gives the
            // name "a" and the value "b=c".
            const std::size_t equal = token.find('=');
            if (equal == std::string::npos)
            {
                Log::warn(getName(), ": Unexpected load token [", token, "]. Skipping.");
                continue;
            }
            const std::string name = token.substr(0, equal);
            if (name == "timestamp")
                continue;
            if (!applyBrowserLoadOption(name, token.substr(equal + 1), part))
                Log::warn(getName(), ": Ignoring the load option [", name,
                          "]: a browser's load message does not carry it");
        }
        // Runs after the loop, when the page's options are in place, and before spellOnline() is
        // read for the line below.
        overrideSpellOnlineForReadOnly();
        // The view's document is the broker's, whatever "url=" the page wrote.
        const std::string url = documentUri(docBroker->getPublicUri());
        setDocURL(url);

        // A part named by the page wins; the broker's last one only fills the gap.
        if (part.empty() && !docBroker->getLastViewPart().empty())
        {
            part = docBroker->getLastViewPart();
            Log::debug(getName(), ": Loading on part ", part, ", where the last view of this document was");
        }

        std::string line = "load url=" + url;
        // The author fields go out together or not at all: a user with an id but no name, or the
        // reverse, is sent without them.
        if (!userId().empty() && !userName().empty())
        {
            const std::string id = encoded(userId());
            const std::string name = encoded(userName());
            line += " authorid=" + id + " xauthorid=" + id + " author=" + name + " xauthor=" + name;
        }
        line += field("authorprivateinfo", encoded(authorprivateinfo()));
        // Written for both values, unlike the two permissions after it, which appear only when
        // granted.
        line += std::string(" readonly=") + (isReadOnly() ? '1' : '0');
        if (isAllowChangeComments())
            line += " isAllowChangeComments=true";
        if (isAllowManageRedlines())
            line += " isAllowManageRedlines=true";
        line += field("part", part);
        if (haveDocPwd())
            line += " password=" + docPwd();
        line += field("lang", encoded(lang()));
        line += field("deviceFormFactor", deviceFormFactor());
        line += field("timezone", timezone());
        line += field("spellOnline", spellOnline());
        line += field("formattingMarks", formattingMarks());
        line += field("darkTheme", darkTheme());
        line += field("darkBackground", darkBackground());
        line += field("focusRingColor", focusRingColor());
        // has() keeps an unset option off the line altogether, so the fallback given to getBool is
        // not sent as if it had been configured. The macro security level follows the same rule.
        if (ConfigUtil::has("security.enable_macros_execution"))
            line += std::string(" enableMacrosExecution=") +
                    (ConfigUtil::getBool("security.enable_macros_execution", false) ? "true" : "false");
        if (ConfigUtil::has("security.macro_security_level"))
            line += " macroSecurityLevel=" + std::to_string(ConfigUtil::getInt("security.macro_security_level", 1));
        line += field("clientvisiblearea", clientvisiblearea());
        if (ConfigUtil::getBool("accessibility.enable", true))
            line += std::string(" accessibilityState=") + (accessibilityState() ? "true" : "false");
        line += field("batch", batch());

        // A view joining a followed presentation starts where the presenter is.
        const DocumentBroker::FollowMe& followMe = docBroker->followMe();
        // These frames go to the page before the load line goes to the kit. The slide comes first,
        // then the effect within it, and following is switched on last, once both positions have
        // been sent.
        if (followMe.presentation)
        {
            sendTextFrame("slideshowfollow displayslide {\"currentSlide\": " + std::to_string(followMe.currentSlide) +
                          '}');
            sendTextFrame("slideshowfollow effect {\"currentEffect\": " + std::to_string(followMe.currentEffect) +
                          '}');
            sendTextFrame("slideshowfollow slideshowfollowon");
        }
        return forwardToChild(line, docBroker);
    }
    catch (const Poco::SyntaxException&)
    {
        // Only a URI syntax error is answered here; other exceptions travel on to the caller.
        sendTextFrameAndLogError("error: cmd=load kind=uriinvalid");
    }
    return false;
}
