// The kit tests' entry (see KitTestMain.hpp).

#include "kit/test/KitTestMain.hpp"

int main(int argc, char** argv) { kittest::runTests(argc, argv); }
