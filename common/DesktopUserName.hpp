#pragma once
// The local user's name as documents show it. The host sets it once on its
// start-up thread before the server starts; afterwards any thread reads it.

#include <string>
#include <string_view>

/// The user's full name, else the login name; null when neither is known.
extern const char* desktopUserName;

/// Sets desktopUserName from the user database; call once before the server starts.
void initializeDesktopUserName();

/// The full name of an account's comment field (up to the first comma), else
/// the login name; empty when both are empty.
std::string chooseDesktopUserName(std::string_view gecos, std::string_view login);
