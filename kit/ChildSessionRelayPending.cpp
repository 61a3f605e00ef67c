// Temporary definitions of what the callback relay calls and later work is
// still to write: each does the least that keeps the relay whole. Whoever
// defines one of them in its own file deletes its line here.
// clang-format off

#include <string>

#include "kit/ChildSession.hpp"

// session commands and services (later issues)
bool ChildSession::sendSlideLinks() { return true; }
