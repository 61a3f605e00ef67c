// Prints, as one JSON object, what the host gives the tab strip page: its addresses
// (plain, with translated labels, right to left) and the signals for a set of tabs.
// The browser test loads the installed page at those addresses and delivers them.
// Usage: nimb_tabstrip_signals <file URI of the program's folder, ending in "/">

#include <filesystem>
#include <fstream>
#include <iostream>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "common/test/TempDirectory.hpp"
#include "windows/nimb/StartPage.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/TabStrip.hpp"
#include "windows/nimb/Translations.hpp"
#include "windows/nimb/WebViews.hpp"

namespace
{
// The translations carry characters with a meaning in a URL query (&, =, +, #, ?, %), so a label
// that is not escaped in an address arrives cut or changed. The labels object in main repeats
// these texts with the XML entity decoded; change both together.
const char* const Catalogue = R"(<?xml version="1.0" encoding="utf-8"?>
<TS version="2.1"><context><name>TabManager</name>
<message><source>Close tab</source><translation>Schließen &amp; weg=1</translation></message>
<message><source>New</source><translation>Neu+ #2?</translation></message>
<message><source>(untitled)</source><translation>(ohne Titel) 100%</translation></message>
</context></TS>
)";

// Builds three tabs whose titles cover non-ASCII text, HTML markup that must show as plain text,
// and an empty title. The raw titles go out next to the signals for comparison.
Poco::JSON::Object::Ptr tabsAndSignals()
{
    WindowState window;
    window.tabbed = true;
    const std::string titles[] = { "Ünïcode ✓ 日本", "<img src=x onerror=\"window.pwned=1\"><b>bold</b> & co", "" };
    const int types[] = { File, File, NewDocument };
    Poco::JSON::Array::Ptr ids = new Poco::JSON::Array;
    Poco::JSON::Array::Ptr expected = new Poco::JSON::Array;
    for (int i = 0; i < 3; ++i)
    {
        DocumentTab& tab = addTab(window, DocumentRequest{ titles[i], "file:///C:/Docs/t" + std::to_string(i) + ".odt" }, types[i]);
        // Only the first tab counts as modified, so both states occur in one signal.
        tab.modified = i == 0;
        ids->add(tab.viewId);
        expected->add(titles[i]);
    }
    // Set before tabsChangedJson reads the window; the middle tab is the active one.
    window.activeViewId = window.tabs[1];
    Poco::JSON::Object::Ptr out = new Poco::JSON::Object;
    out->set("ids", ids);
    out->set("titles", expected);
    out->set("tabsChanged", stripSignalJson("tabsChanged", tabsChangedJson(window)));
    out->set("themeDark", stripSignalJson("themeChanged", "dark"));
    return out;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: nimb_tabstrip_signals <program folder URI>\n";
        return 2;
    }
    gProgramFolderUri = argv[1];
    Poco::JSON::Object::Ptr out = tabsAndSignals();
    // Taken before loadTranslations, since the plain address must not carry the German labels.
    out->set("address", tabStripAddress());
    TempDirectory program;
    std::filesystem::create_directories(program / "translations");
    // The temporary stream closes at the end of this statement, so the catalogue is complete on
    // disk before loadTranslations runs.
    std::ofstream(program / "translations/nimb_de.ts", std::ios::binary) << Catalogue;
    loadTranslations("de-DE", program.path() + "/");
    out->set("labelsAddress", tabStripAddress());
    // Changed only after labelsAddress is taken; the German catalogue is not unloaded here.
    gUiLanguage = "he-IL";
    out->set("rtlAddress", tabStripAddress());
    Poco::JSON::Object::Ptr labels = new Poco::JSON::Object;
    labels->set("closeTab", "Schließen & weg=1");
    labels->set("newTab", "Neu+ #2?");
    labels->set("untitled", "(ohne Titel) 100%");
    out->set("labels", labels);
    out->stringify(std::cout);
    std::cout << '\n';
    return 0;
}
