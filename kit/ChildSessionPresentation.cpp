// The office core's description of a presentation (slides and sections), sent
// whole or as its sections only.

#include <sstream>
#include <string>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "common/Log.hpp"
#include "kit/ChildSession.hpp"
#include "kit/SessionUtil.hpp"

namespace
{
/// The "sections" array of info as compact JSON, "[]" when it has none; throws when info is malformed.
std::string sectionsOf(const std::string& info)
{
    const Poco::JSON::Object::Ptr root = JsonUtil::parseObject(info);
    if (!root->has("sections"))
        return "[]";

    const Poco::JSON::Array::Ptr sections = root->getArray("sections");
    if (!sections)
        throw Poco::DataFormatException("\"sections\" is no array");
    std::ostringstream text;
    sections->stringify(text, 0);
    return text.str();
}
} // namespace

bool ChildSession::getPresentationInfo()
{
    sendTextFrame("presentationinfo: " + documentInView()->presentationInfo());
    return true;
}

bool ChildSession::getSlideSections()
{
    const std::string info = documentInView()->presentationInfo();
    std::string sections = "[]";
    if (!info.empty())
    {
        try
        {
            sections = sectionsOf(info);
        }
        catch (const Poco::Exception& exc)
        {
            Log::error("Failed to parse presentation info for sections: ", exc.displayText());
        }
    }
    sendTextFrame("slidesections: " + sections);
    return true;
}
