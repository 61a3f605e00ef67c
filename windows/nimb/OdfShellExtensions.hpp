#pragma once
// Registration of the ODF shell extensions for the current user: the host writes a
// registry file that attaches the search filter and the property lists to every ODF
// type and has the system's reg.exe import it. Runs on "main" during start-up.

#include <string>
#include <string_view>

/// The registry file's text (UTF-16, CR LF line ends, without the byte-order mark).
std::u16string odfShellExtensionRegistryText();

/// Writes "<local application data>/<product>/register-shellext.reg", imports it and
/// deletes it; a failing import is reported on the debugger output, nothing else is.
void registerOdfShellExtensions(std::u16string_view productName);
