// The URLs of a view's resources: copied content names the view it came
// from, and media the kit keeps in its temporary files become media URLs
// that the desktop host answers. Broker thread.

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/MediaHost.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "common/Version.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"

namespace
{
const std::string Reserved = ",/?:@&=+$#";

/// The "update" record of one medium, laid out as the media records are, its fields JSON-escaped.
std::string mediaRecord(const std::string& id, const std::string& url)
{
    return "{ \"action\":\"update\",\"id\":\"" + JsonUtil::escapeJSONString(id) + "\",\"url\":\"" +
           JsonUtil::escapeJSONString(url) + "\"}";
}
} // namespace

std::string ClientSession::buildServiceUrl(const std::string& subPath, const std::string& tag, bool encode,
                                           const std::string& extra) const
{
    // Every caller runs on the broker's thread while the broker holds this session.
    const std::shared_ptr<DocumentBroker> docBroker = _docBroker.lock();
    Poco::URI document = docBroker ? docBroker->getPublicUri() : _publicUri;
    document.setRawQuery(std::string());
    const std::string pathAndQuery = "/mirl/" + subPath + "?WOPISrc=" + Uri::encode(document.toString(), Reserved) +
                                     "&ServerId=" + Util::getProcessIdentifier() +
                                     "&ViewId=" + std::to_string(_kitViewId) + "&Tag=" + tag + extra;
    const std::string url = subPath == "media" || subPath == "mediavtt"
                                ? std::string("https://") + MediaHost::Name + pathAndQuery
                                : _serverUrl.urlForPath(pathAndQuery);
    return encode ? Uri::encode(url, Reserved) : url;
}

std::string ClientSession::buildClipboardUrl(bool encode) const
{
    return buildServiceUrl("clipboard", _clipboardKeys.current(), encode, std::string());
}

std::string ClientSession::buildMediaUrl(const std::string& subPath, const std::string& tag) const
{
    return buildServiceUrl(subPath, tag, false, "&MediaKey=" + _mediaKey);
}

std::string ClientSession::processSVGContent(const std::string& svg)
{
    const std::shared_ptr<DocumentBroker> docBroker = _docBroker.lock();
    if (!docBroker)
    {
        Log::error(getName(), ": No DocBroker to process SVG content");
        return svg;
    }
    static const std::string Marker = "src=\"file:///tmp/";
    std::string output;
    std::size_t pos = 0;
    while (svg.size() >= Marker.size() && pos <= svg.size() - Marker.size())
    {
        const std::size_t marker = svg.find(Marker, pos);
        if (marker == std::string::npos)
            break;
        const std::size_t name = marker + Marker.size();
        if (name >= svg.size())
            return svg;
        const std::size_t quote = svg.find('"', name);
        if (quote == std::string::npos)
            return svg;
        const std::size_t dot = svg.find('.', name);
        const std::string id = svg.substr(name, (dot < quote ? dot : quote) - name);
        output.append(svg, pos, marker - pos);
        const std::size_t urlStart = marker + 5; // after src="
        const std::string fileUrl = svg.substr(urlStart, quote - urlStart);
        docBroker->addEmbeddedMedia(id, mediaRecord(id, fileUrl));
        output += "src=\"" + Util::replaceAll(buildMediaUrl("media", id), "&", "&amp;") + '"';
        pos = quote + 1;
    }
    output.append(svg, pos, std::string::npos);
    return output;
}
