#pragma once
// The host commands that a document page sends through the page bridge: the "MSG "
// rows the host claims (dialogs, clipboard, printing, links, settings, theme, new and
// opened documents, closing) and the "CALL " rows it answers. Everything else after
// "MSG " goes to the server. "main" only, for the tab whose page sent the message.

#include <string_view>

struct DocumentTab;

/// Puts the two tables on the page bridge; once, at start-up.
void installPageCommands();

/// The command table, tested top to bottom; false when no row claims the text.
bool handlePageCommand(DocumentTab& tab, std::u16string_view command);

/// The call table; false when no row claims the keyword.
bool handlePageCall(DocumentTab& tab, int callId, std::u16string_view keyword);
