// The server tests' entry: their kits run as the kit tests' do (see KitTestMain.hpp).

#include "kit/test/KitTestMain.hpp"

int main(int argc, char** argv) { kittest::runTests(argc, argv); }
