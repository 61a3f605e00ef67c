#pragma once
// A document whose file on disk holds a version that another program wrote:
// what its pages hear when a save is held back for it, and the names under
// which the versions are kept when the document ends with nobody to answer
// (the other program's beside the file, while the user's keeps the file's
// name; or, where that copy cannot be made, the user's under a name of its
// own). Constants and pure functions, usable on any thread.

#include <ctime>
#include <string>

namespace ForeignVersion
{
/// The kind of "error: cmd=storage kind=conflictcopy errordetail=<URI-encoded name of the copy>",
/// which tells open pages where the other program's version was kept.
constexpr const char* CopyKind = "conflictcopy";

/// The kind of "error: cmd=storage kind=usercopy errordetail=<URI-encoded path>", which tells open pages
/// where the user's version was kept because the other program's could not be copied aside.
constexpr const char* UsersCopyKind = "usercopy";

/// The kind of "error: cmd=storage kind=editslost errordetail=<URI-encoded reason>": the user's version
/// could be written nowhere, and the other program's keeps the file.
constexpr const char* EditsLostKind = "editslost";

/// The texts of the failed save result ("commandresult: { \"command\": \"save\", \"success\": false, ...}")
/// that answers a save held back while the conflict is unanswered.
constexpr const char* SaveRefusedResult = "Not saved: the file was changed elsewhere";
constexpr const char* SaveRefusedError = "Another program changed the file. Reload it, or keep your version.";

/// The copy's name for the file named fileName: "<stem> (changed elsewhere YYYY-MM-DD HH-MM-SS)<ext>" with
/// the local time given, and " n" before the closing parenthesis for n above 1. The stem is shortened, on
/// a character's boundary, so that the name stays within 255 bytes.
std::string copyName(const std::string& fileName, const std::tm& localTime, int n);

/// The local time that names the versions kept now.
std::tm localNow();

/// Why the user's version is kept apart: another program's version holds the file, or the file took
/// no save (a full disk, its folder gone).
enum class KeptBecause
{
    NewerVersion,
    SaveFailed
};

/// The name of the user's version kept apart, the same way: "<stem> (not saved over a newer version
/// YYYY-MM-DD HH-MM-SS)<ext>", or with "could not be saved" for a file that took no save.
std::string usersCopyName(const std::string& fileName, const std::tm& localTime, int n,
                          KeptBecause why = KeptBecause::NewerVersion);
} // namespace ForeignVersion

namespace ForeignVersion::Testing
{
/// Names what is kept as of that time, as when ends meet in one second; 0: the clock's time again.
void setNow(std::time_t at);
} // namespace ForeignVersion::Testing
