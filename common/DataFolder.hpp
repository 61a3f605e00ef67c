#pragma once
// The desktop host's per-user data folder. The host's entry sets it once on its UI
// thread before any other thread starts (tests set it per test); afterwards any
// thread reads a copy.

#include <Poco/Path.h>

/// Replaces the data folder.
void setDataFolderPath(const Poco::Path& folder);

/// A copy of the data folder (an empty path until it is set).
Poco::Path getDataFolderPath();
