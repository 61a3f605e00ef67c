// Prints what the stand-in office core paints at the top left of a document, the browser
// test's expected canvas. Usage: nimb_core_painting <file> <width px> <height px> [typed text]
// Output: a JSON line {"width":..,"height":..} (the document's size in twips), then the
// area's pixels, premultiplied RGBA, row after row, at 15 twips a pixel.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/TOKit.hpp"
#include "platform/officecore/OfficeCoreTesting.hpp"

namespace
{
constexpr int TwipsPerPixel = 15;

int fail(const std::string& text)
{
    std::fprintf(stderr, "nimb_core_painting: %s\n", text.c_str());
    return 1;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return fail("usage: nimb_core_painting <file> <width px> <height px> [typed text]");
    const int width = std::stoi(argv[2]);
    const int height = std::stoi(argv[3]);
    if (width <= 0 || height <= 0)
        return fail("the area must not be empty");
    void* library = dlopen(OFFICECORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return fail(dlerror());
    auto hook = reinterpret_cast<TOKitHook2>(dlsym(library, "tokit_hook_2"));
    auto testingOf = reinterpret_cast<OfficeCoreTestingHook>(dlsym(library, "tokit_standin_testing"));
    if (!hook || !testingOf)
        return fail("not the stand-in core");
    std::unique_ptr<TOKit> office(hook("/opt/tarnwick/", "file:///nonexistent/profile"));
    testingOf(office.get())->setTileMode(TOKIT_TILEMODE_RGBA);
    const std::string url = "file://" + std::filesystem::absolute(argv[1]).string();
    std::unique_ptr<TOKitDocument> document(office->documentLoad(url.c_str(), ",Language=en-US"));
    if (!document)
        return fail("cannot load " + url);
    for (const char* c = argc > 4 ? argv[4] : ""; *c; ++c)
        document->sendKeyInput(0, static_cast<unsigned char>(*c), 0);
    std::int64_t documentWidth = 0;
    std::int64_t documentHeight = 0;
    document->documentSize(documentWidth, documentHeight);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4, 0);
    document->paintPartTile(pixels.data(), pixels.size(), "0", 0, width, height, 0, 0, width * TwipsPerPixel,
                            height * TwipsPerPixel, false);
    std::printf("{\"width\":%lld,\"height\":%lld}\n", static_cast<long long>(documentWidth),
                static_cast<long long>(documentHeight));
    std::fwrite(pixels.data(), 1, pixels.size(), stdout);
    document.reset();
    office.reset();
    dlclose(library);
    return 0;
}
