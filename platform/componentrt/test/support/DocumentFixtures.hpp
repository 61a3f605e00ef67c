// Fixtures for tests that feed documents to the runtime's document classes or to detectors.
// Everything a test writes lives in a ScratchDir, removed with it.
#pragma once

#include "platform/componentrt/Detection.hpp"
#include "platform/componentrt/test/support/InputStreams.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace componentrt::test
{
using Bytes = std::string;

// A folder of its own below the system's temporary folder, removed with everything in it.
class ScratchDir
{
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Writes the file (creating its folders) and answers its path.
    std::filesystem::path write(const std::string& relative, const Bytes& bytes) const;

private:
    std::filesystem::path m_path;
};

Bytes readFile(const std::filesystem::path& path);

// One element of a compound file as a tree listing: "a/b" for stream b in storage a.
struct CompoundElement
{
    std::string path;
    bool isStorage = false;
    Bytes bytes; // of a stream
    bool operator==(const CompoundElement&) const = default;
};

// A compound file made by "gsf createole" from the tree: a path ending in "/" is a storage, any
// other path a stream with the bytes. Fails the test when gsf does.
Bytes makeCompoundFile(const ScratchDir& dir, const std::vector<std::pair<std::string, Bytes>>& tree);

// Every element of the compound file as the Python olefile module lists it, sorted by path.
std::vector<CompoundElement> listWithOlefile(const std::filesystem::path& file);

// Damaged copies of a compound file with 512-byte sectors. The chain damages hit the regular
// stream whose data begins with streamHead (unique in the file).
enum class Damage
{
    LoopingStreamChain,      // the stream's first sector leads back to itself
    StreamSectorPastEnd,     // the stream's first sector leads past the end of the file
    LoopingDirectoryChain,   // the directory's first sector leads back to itself
    DirectoryLinkOutOfRange, // the root's child link names no entry
    CutOff                   // the second half of the file is missing
};
Bytes damaged(Bytes file, Damage damage, const Bytes& streamHead = {});

// Runs the program with the arguments and its error output silenced; answers its exit status
// and, in output, its standard output.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

// A media descriptor from name and value pairs.
zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue> descriptor(
    const std::vector<std::pair<rtl::OUString, zvq::uno::Any>>& entries);
} // namespace componentrt::test
