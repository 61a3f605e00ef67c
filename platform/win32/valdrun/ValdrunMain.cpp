// Valdrun.exe of the stand-in, the print helper: "Valdrun.exe <file URL>" appends the
// URL and a line feed to the file that TARNWICK_PRINT_RECORD names (when set), as a
// record of the print job, and deletes the file as the real helper does once printed.

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: Valdrun.exe <file URL>\n";
        return 1;
    }
    const std::string url = argv[1];
    if (const char* record = std::getenv("TARNWICK_PRINT_RECORD"); record && *record)
        std::ofstream(record, std::ios::app) << url << '\n';
    try
    {
        const Poco::URI uri(url);
        if (uri.getScheme() != "file")
        {
            std::cerr << "Valdrun.exe: not a file URL: " << url << '\n';
            return 1;
        }
        // Windows programs take either separator.
        std::string path = uri.getPath();
        std::replace(path.begin(), path.end(), '\\', '/');
        if (std::remove(path.c_str()) != 0)
        {
            std::cerr << "Valdrun.exe: cannot remove " << path << '\n';
            return 1;
        }
    }
    catch (const Poco::Exception& error)
    {
        std::cerr << "Valdrun.exe: bad URL " << url << ": " << error.displayText() << '\n';
        return 1;
    }
    return 0;
}
