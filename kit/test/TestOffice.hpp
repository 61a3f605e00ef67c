#pragma once
// Test helper: the stand-in office core through the kit's real loader, and
// the stand-in's test interface (platform/officecore/OfficeCoreTesting.hpp).

#include <dlfcn.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/Kit.hpp"
#include "kit/OfficeCoreLoader.hpp"
#include "platform/officecore/OfficeCoreTesting.hpp"

/// The test interface of an office that the stand-in library made; null when the library is not loaded.
inline OfficeCoreTesting* testingOf(TOKit* office)
{
    void* library = ::dlopen(OFFICECORE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return nullptr;
    auto hook = reinterpret_cast<OfficeCoreTestingHook>(::dlsym(library, "tokit_standin_testing"));
    ::dlclose(library);
    return hook ? hook(office) : nullptr;
}

/// How many calls of that name the core has recorded; only those whose first argument is firstArg, when given.
inline std::size_t countCalls(OfficeCoreTesting& testing, const std::string& name,
                              const std::string& firstArg = std::string())
{
    std::size_t count = 0;
    for (const CoreCall& call : testing.calls())
        count += call.name == name && (firstArg.empty() || (!call.args.empty() && call.args[0] == firstArg));
    return count;
}

/// A stand-in office of the test's own: what a test steers in the core ends with it. The test's
/// thread serves it as its run loop, whether or not an earlier test started "qvkit_runloop".
struct TestOffice
{
    TestOffice()
    {
        const std::string folder = std::filesystem::path(OFFICECORE_LIBRARY).parent_path().string();
        office.reset(loadOfficeCore(folder.c_str(), "file:///tmp/tarnwick-profile"));
        testing = office ? testingOf(office.get()) : nullptr;
        if (!testing)
            throw std::runtime_error("stand-in office did not load");
    }

    /// The calls of that name, each as its arguments joined by blanks.
    std::vector<std::string> calls(const std::string& name) const
    {
        std::vector<std::string> found;
        for (const CoreCall& call : testing->calls())
        {
            if (call.name != name)
                continue;
            std::string args;
            for (const std::string& arg : call.args)
                args += (args.empty() ? "" : " ") + arg;
            found.push_back(args);
        }
        return found;
    }

    /// First, so that it outlasts the office; reset it to act as a thread other than the run loop.
    std::optional<RunLoopStandIn> runLoop{std::in_place};
    std::shared_ptr<TOKit> office;
    OfficeCoreTesting* testing = nullptr;
};
