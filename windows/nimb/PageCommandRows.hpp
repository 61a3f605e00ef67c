#pragma once
// The rows of the page command table that read and write documents and files: save
// as, downloads, exports, reconnecting a tab, the open dialog, new and opened
// documents. Shared by the table (PageCommands) and its tests; "main" only.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <memory>
#include <vector>

struct DocumentTab;
class TOKitDocument;

/// What a page hears of an export that failed, as when the kit's export fails.
inline constexpr const char* FailedExportLine = "error: cmd=exportas kind=saveasfailed";

/// Hands the page one line as if the server had sent it.
void tellPage(const DocumentTab& tab, const std::string& line);

/// The tab's loaded core document; empty, with an error logged for command, when the tab has
/// none: a start page, a document not loaded yet or one the kit has released.
std::shared_ptr<TOKitDocument> loadedDocument(const DocumentTab& tab, const char* command);

/// One page command: the text after "MSG ", its UTF-8 form and the argument after a prefix keyword.
struct PageCommand
{
    PageCommand(std::u16string_view text, std::u16string_view argument);

    /// The value of the first blank-separated "name=value" token; false when there is none.
    bool parameter(std::string_view name, std::string& value) const;

    std::u16string_view text;
    std::u16string_view argument;
    std::string utf8;
};

/// Display name and pattern of one file dialog filter.
using FileFilters = std::vector<std::pair<std::u16string, std::u16string>>;

/// The save-as filters of a core document type (0 text ... 3 drawing); none for others.
FileFilters saveAsFilters(int documentType);
/// The open dialog's filters: the documents the program opens, then every file.
FileFilters openFilters();

/// "downloadas": the core saves the document where the user chose; a save that fails or
/// does not end within exportTimeout is logged and the page told, as for a failed export.
void downloadAs(DocumentTab& tab, const PageCommand& command, std::chrono::milliseconds exportTimeout);
void exportFile(DocumentTab& tab, const PageCommand& command);
void extensionSaveFile(DocumentTab& tab, const PageCommand& command);
void loadDocument(DocumentTab& tab, const PageCommand& command);
void openWithDialog(DocumentTab& tab, const PageCommand& command);
void saveAsWithDialog(DocumentTab& tab, const PageCommand& command);
void newDocument(DocumentTab& tab, const PageCommand& command);
void openDocumentFile(DocumentTab& tab, const PageCommand& command);
