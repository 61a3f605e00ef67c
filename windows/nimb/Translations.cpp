/*
 * Reads one Qt Linguist XML file into a map for the whole process and answers look-ups from it.
 * loadTranslations empties the map, picks the first candidate file that exists and passes its
 * messages to addMessage, which drops those without a usable text. translateUiText falls back to
 * the source text. The map has no lock, so loading must be over before another thread translates.
 */
#include "windows/nimb/Translations.hpp"

#include "common/Log.hpp"
#include "common/Util.hpp"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/SAX/InputSource.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

namespace
{
using Catalogue = std::map<std::pair<std::string, std::string>, std::u16string>;

Catalogue& catalogue()
{
    // Made at the first call, so it does not depend on the order in which static objects are
    // initialised.
    static Catalogue entries;
    return entries;
}

// de-DE.UTF-8 gives de_DE, then de.
std::vector<std::string> candidates(const std::string& uiLanguage)
{
    // Without a dot the whole text is kept. A plain "de" yields "de" twice, which merely repeats
    // the look-up.
    std::string first = uiLanguage.substr(0, uiLanguage.find('.'));
    std::replace(first.begin(), first.end(), '-', '_');
    return {first, first.substr(0, first.find('_'))};
}

std::string translationFile(const std::string& programFolder, const std::string& candidate)
{
    Poco::Path path = Poco::Path::forDirectory(programFolder);
    path.pushDirectory("translations");
    path.setFileName("nimb_" + candidate + ".ts");
    return path.toString();
}

Poco::XML::Element* firstChild(Poco::XML::Element* parent, const char* name)
{
    // Finds direct children only. The element belongs to the document and must not be released
    // here.
    return parent->getChildElement(name);
}

void addMessage(const std::string& context, Poco::XML::Element* message)
{
    // Plural messages carry several forms, which do not fit one text per key.
    if (message->getAttribute("numerus") == "yes")
        return;
    Poco::XML::Element* source = firstChild(message, "source");
    Poco::XML::Element* translation = firstChild(message, "translation");
    if (!source || !translation)
        return;
    const std::string text = translation->innerText();
    const std::string type = translation->getAttribute("type");
    // An empty text is left out so that the English source appears instead of a blank. An
    // unfinished translation with text is accepted.
    if (text.empty() || type == "vanished" || type == "obsolete")
        return;
    catalogue()[{context, source->innerText()}] = Util::utf8ToWide(text);
}

void readCatalogue(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw Poco::OpenFileException(file);
    Poco::XML::InputSource source(in);
    Poco::XML::DOMParser parser;
    // The elements below are borrowed from this document, so it has to outlive both loops; the
    // catalogue stores its own copies. Parsing ends before the first entry is added, so malformed
    // XML leaves the catalogue empty.
    Poco::AutoPtr<Poco::XML::Document> document = parser.parse(&source);
    Poco::AutoPtr<Poco::XML::NodeList> contexts = document->getElementsByTagName("context");
    for (unsigned long i = 0; i < contexts->length(); ++i)
    {
        auto* context = static_cast<Poco::XML::Element*>(contexts->item(i));
        Poco::XML::Element* name = firstChild(context, "name");
        if (!name)
            continue;
        const std::string contextName = name->innerText();
        Poco::AutoPtr<Poco::XML::NodeList> messages = context->getElementsByTagName("message");
        for (unsigned long j = 0; j < messages->length(); ++j)
            addMessage(contextName, static_cast<Poco::XML::Element*>(messages->item(j)));
    }
}
} // namespace

void loadTranslations(const std::string& uiLanguage, const std::string& programFolder)
{
    catalogue().clear();
    for (const std::string& candidate : candidates(uiLanguage))
    {
        const std::string file = translationFile(programFolder, candidate);
        if (!Poco::File(file).exists())
            continue;
        try
        {
            readCatalogue(file);
        }
        catch (const Poco::Exception& error)
        {
            Log::error("Could not read the translations in '", file, "': ", error.displayText());
        }
        // The first existing file decides: if de_DE cannot be read, de is not tried.
        return;
    }
}

std::u16string translateUiText(const std::string& text)
{
    const Catalogue& entries = catalogue();
    // Other contexts are loaded but never match here.
    const auto it = entries.find({"TabManager", text});
    return it != entries.end() ? it->second : Util::utf8ToWide(text);
}
