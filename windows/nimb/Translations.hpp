#pragma once
// The host's own user-interface texts in the UI language: a catalogue of (context,
// English source) to translation, read once on "main" at start-up from the program's
// "translations/nimb_<language>.ts" and only read afterwards, from any thread.

#include <string>

/// Fills the catalogue from the file for uiLanguage (de-DE tries de_DE, then de) below
/// programFolder; without a file it stays empty.
void loadTranslations(const std::string& uiLanguage, const std::string& programFolder);

/// The translation of an English text of the tab manager, or the text itself.
std::u16string translateUiText(const std::string& text);
