#pragma once
// Finds the office core's entry library in the installation folder, loads it
// and calls its hook for the one office object of the process. Runs once, on
// "qvkit_runloop", before the core's main loop starts. Failures are written to
// the standard error stream, never thrown.

#include <string>

#include "kit/TOKit.hpp"

/// The office object, or null on any failure (one line on standard error at most).
TOKit* loadOfficeCore(const char* installPath, const char* userProfileUrl);

/// Loads the first accepted candidate library of installPath; null on failure.
/// On success libraryPath holds the path that was loaded.
void* loadOfficeLibrary(const char* installPath, std::string& libraryPath);

/// Loads a shared library given by its UTF-8 path; null on failure.
void* loadLibraryUtf8(const char* path);

/// The system's text for the calling thread's last loader error, without a
/// trailing line break; empty when there is none.
std::string lastErrorTextUtf8();
