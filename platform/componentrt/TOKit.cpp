/*
 * Holds the process-wide settings: the fuzzing switch is a lone atomic, while the allow-list and
 * the interface language share one mutex and are copied in and out under it.
 */
#include "platform/componentrt/TOKit.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace
{
std::atomic<bool> fuzzing{false};

struct Settings
{
    // Guards both settings; held with no other lock.
    std::mutex mutex;
    std::vector<rtl::OUString> allowlist;
    LanguageTag uiLanguage{u"en-US"};
};

Settings& settings()
{
    // Created on first use and never deleted, so it can still be used while static objects are
    // being destroyed.
    static Settings* instance = new Settings;
    return *instance;
}
} // namespace

namespace comphelper
{
bool IsFuzzing() { return fuzzing; }

void EnableFuzzing(bool enabled) { fuzzing = enabled; }
} // namespace comphelper

namespace comphelper::TOKit
{
bool isAllowlistedLanguage(const rtl::OUString& tag)
{
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    if (s.allowlist.empty())
        return true;
    // The part before the first hyphen: "de-DE" gives "de", so an entry "de" admits every German
    // tag, while an entry "de-DE" does not admit "de-AT". Without a hyphen, find gives npos and
    // the whole tag is used.
    std::u16string_view language = tag.view().substr(0, tag.view().find(u'-'));
    return std::any_of(s.allowlist.begin(), s.allowlist.end(),
                       [&](const rtl::OUString& allowed) { return allowed == tag || allowed == language; });
}

void setAllowlistedLanguages(const std::vector<rtl::OUString>& tags)
{
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.allowlist = tags;
}

LanguageTag getLanguageTag()
{
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    return s.uiLanguage;
}

void setLanguageTag(const LanguageTag& tag)
{
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.uiLanguage = tag;
}
} // namespace comphelper::TOKit
