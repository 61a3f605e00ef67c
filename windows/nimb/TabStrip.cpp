#include "windows/nimb/TabStrip.hpp"

void syncTabStrip(WindowState&)
{
    // The strip page and its protocol come with the strip view.
}
