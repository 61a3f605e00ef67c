/*
 * Builds, lists and damages compound files for tests, with external programs doing the format
 * work. makeCompoundFile writes a tree into the ScratchDir and has gsf pack it; listWithOlefile
 * has Python print the elements as hex text and parses that back. Both go through run(), which
 * captures a child's standard output. damaged() needs no program: it patches sector links in a
 * copy of the bytes, finding them from fields in the file's header.
 */
#include "platform/componentrt/test/support/DocumentFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace componentrt::test
{
namespace
{
// Lists every element as "<kind> <hex path> <hex bytes>"; kind 1 storage, 2 stream.
constexpr const char* OLEFILE_LISTER = R"(import olefile, sys
ole = olefile.OleFileIO(sys.argv[1])
for entry in ole.listdir(streams=True, storages=True):
    name = '/'.join(entry)
    kind = ole.get_type(entry)
    data = ole.openstream(entry).read() if kind == olefile.STGTY_STREAM else b''
    print(kind, name.encode('utf-8').hex() or '-', data.hex() or '-')
)";

// A lone "-" stands for no bytes, because an empty field would vanish between the spaces of the
// listing and shift the ones after it. Otherwise each pair of digits gives one byte, so "6869"
// becomes "hi".
std::string unhex(const std::string& hex)
{
    std::string bytes;
    if (hex == "-")
        return bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}
} // namespace

ScratchDir::ScratchDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "document-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("no scratch folder");
    m_path = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path ScratchDir::write(const std::string& relative, const Bytes& bytes) const
{
    // The path must be relative: appending an absolute one would discard m_path and write outside
    // the scratch folder.
    std::filesystem::path file = m_path / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Answers -1 when the pipe can't be made or the child did not exit normally, for example when a
// signal ended it, and 127 when the program could not be started. argv must not be empty, and
// argv[0] must be a path, since execv does not search PATH.
int run(const std::vector<std::string>& argv, std::string* output)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0)
    {
        dup2(pipeFds[1], STDOUT_FILENO);
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDERR_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit leaves without running the exit handlers or flushing the stream buffers that the
        // child copied from the test process.
        _exit(127);
    }
    // While the parent held its own write end open, the read loop would never see the end of the
    // output.
    close(pipeFds[1]);
    std::string text;
    char buffer[65536];
    // The output is drained before waitpid, because a child blocked on a full pipe would never
    // exit.
    for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (output)
        *output = std::move(text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes makeCompoundFile(const ScratchDir& dir, const std::vector<std::pair<std::string, Bytes>>& tree)
{
    // Each tree gets a source folder of its own; its top-level names become the file's root.
    static int serial = 0;
    std::filesystem::path source = dir.path() / ("tree" + std::to_string(++serial));
    std::set<std::string> roots;
    for (const auto& [path, bytes] : tree)
    {
        if (path.ends_with('/'))
            std::filesystem::create_directories(source / path);
        else
            dir.write((std::filesystem::relative(source, dir.path()) / path).string(), bytes);
        // Collects each top-level name once: "a/b" and "a/c" both give "a", and a path without a
        // slash gives itself. gsf is then handed the roots and finds the rest below them.
        roots.insert(path.substr(0, path.find('/')));
    }
    std::filesystem::path out = source.string() + ".ole";
    std::vector<std::string> argv{"/usr/bin/gsf", "createole", out.string()};
    for (const std::string& root : roots)
        argv.push_back((source / root).string());
    std::string ignored;
    EXPECT_EQ(run(argv, &ignored), 0) << "gsf createole failed";
    return readFile(out);
}

std::vector<CompoundElement> listWithOlefile(const std::filesystem::path& file)
{
    std::string output;
    EXPECT_EQ(run({"/usr/bin/python3", "-c", OLEFILE_LISTER, file.string()}, &output), 0) << "olefile failed";
    std::vector<CompoundElement> elements;
    std::istringstream lines(output);
    int kind = 0;
    std::string name, data;
    // A line such as "2 612f62 6869" becomes the stream "a/b" with the bytes "hi".
    while (lines >> kind >> name >> data)
        elements.push_back({unhex(name), kind == 1, unhex(data)});
    std::sort(elements.begin(), elements.end(),
              [](const CompoundElement& a, const CompoundElement& b) { return a.path < b.path; });
    return elements;
}

namespace
{
constexpr std::size_t SECTOR = 512;

// Little-endian: the loop starts at the highest byte, so 04 01 00 00 reads as 0x104, or 260. at()
// throws if the file is too short.
sal_uInt32 readU32(const Bytes& file, std::size_t offset)
{
    sal_uInt32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(file.at(offset + static_cast<std::size_t>(i)));
    return value;
}

void writeU32(Bytes& file, std::size_t offset, sal_uInt32 value)
{
    for (std::size_t i = 0; i < 4; ++i)
        file.at(offset + i) = static_cast<char>(value >> (8 * i));
}

// Where the FAT entry of the sector lies (the first FAT sector only).
std::size_t fatEntry(const Bytes& file, sal_uInt32 sector)
{
    // One 512-byte FAT sector holds 128 four-byte entries, so sectors from 128 on have theirs in a
    // later FAT sector.
    EXPECT_LT(sector, SECTOR / 4);
    // The header fills the first 512 bytes, so sector n starts at (n + 1) * 512. With the FAT in
    // sector 0, the entry of sector 5 lies at 512 + 20 = 532.
    return (readU32(file, 0x4C) + 1) * SECTOR + 4 * sector;
}
} // namespace

Bytes damaged(Bytes file, Damage damage, const Bytes& streamHead)
{
    // The header stores the sector size as a power of two, and 2 to the 9th is 512.
    EXPECT_EQ(file.at(0x1E), 9) << "512-byte sectors expected";
    const sal_uInt32 directory = readU32(file, 0x30);
    sal_uInt32 streamSector = 0;
    // Without a streamHead, streamSector stays 0, so the two stream damages need one to hit the
    // intended chain.
    if (!streamHead.empty())
    {
        std::size_t at = file.find(streamHead);
        EXPECT_TRUE(at != Bytes::npos && at % SECTOR == 0);
        // Inverts the sector formula: data found at offset 1536 lies in sector 1536 / 512 - 1 = 2.
        streamSector = static_cast<sal_uInt32>(at / SECTOR - 1);
    }
    switch (damage)
    {
    case Damage::LoopingStreamChain: writeU32(file, fatEntry(file, streamSector), streamSector); break;
    case Damage::StreamSectorPastEnd: writeU32(file, fatEntry(file, streamSector), 0x00FFFFF0); break;
    case Damage::LoopingDirectoryChain: writeU32(file, fatEntry(file, directory), directory); break;
    // The directory's first sector begins with the root entry, so this offset counts from that
    // entry, unlike the same number used in the file header.
    case Damage::DirectoryLinkOutOfRange: writeU32(file, (directory + 1) * SECTOR + 0x4C, 0x7FFFFFF0); break;
    case Damage::CutOff: file.resize(file.size() / 2); break;
    }
    return file;
}

zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue> descriptor(
    const std::vector<std::pair<rtl::OUString, zvq::uno::Any>>& entries)
{
    // The sequence gets its full length first and is then filled through one pointer, which keeps
    // the order of the entries and any repeated names.
    zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue> values(static_cast<sal_Int32>(entries.size()));
    auto* value = values.getArray();
    for (const auto& [name, any] : entries)
    {
        value->Name = name;
        value->Value = any;
        ++value;
    }
    return values;
}
} // namespace componentrt::test
