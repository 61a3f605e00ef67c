/*
 * Checks the reader for compound files, the container format of older office documents, on intact,
 * foreign and damaged input. Fixtures build a file from a list of paths, and for intact files the
 * olefile library serves as an independent reader whose listing must match. Damaged files are made
 * by breaking chosen structures, by patching single header fields or by overwriting random bytes.
 * For those the tests mostly check bounds and error codes rather than exact content. In each test
 * the memory stream is declared before the storage that reads from it, so it is destroyed after
 * it.
 */
#include "platform/componentrt/VotStorage.hpp"
#include "platform/componentrt/test/support/DocumentFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace componentrt::test;

namespace
{
constexpr sal_uInt16 READ_ONLY = StreamMode::READ | StreamMode::NOCREATE | StreamMode::SHARE_DENYNONE;

// The same size and seed give the same bytes on each run, since the generator's sequence is fixed
// by the C++ standard. A failure can therefore be repeated.
Bytes noise(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

Bytes streamBytes(VvStream& stream)
{
    Bytes bytes(stream.remainingSize(), '\0');
    // Trims the buffer to the number of bytes really read, so a short read shows up as a shorter
    // result instead of trailing zeros.
    bytes.resize(stream.ReadBytes(bytes.data(), bytes.size()));
    return bytes;
}

// Walks the storage depth first and appends each element with its full path; a storage is entered
// before its children and without bytes. It returns nothing because the ASSERT macros leave the
// function with a plain return. Such a return ends just the current level of the recursion.
void list(VotStorage& storage, const std::string& prefix, std::vector<CompoundElement>& out)
{
    std::vector<VotStorageInfo> infos;
    storage.FillInfoList(infos);
    for (const VotStorageInfo& info : infos)
    {
        std::string path = prefix + info.name.toUtf8().getStr();
        if (info.isStorage)
        {
            out.push_back({path, true, {}});
            tools::VvRef<VotStorage> sub = storage.OpenVotStorage(info.name);
            ASSERT_EQ(sub->GetError(), ERRCODE_NONE);
            list(*sub, path + "/", out);
            continue;
        }
        tools::VvRef<VotStorageStream> stream = storage.OpenVotStream(info.name, READ_ONLY);
        ASSERT_EQ(stream->GetError(), ERRCODE_NONE) << path;
        out.push_back({path, false, streamBytes(*stream)});
        // The size announced by the directory must match the number of bytes that could be read.
        EXPECT_EQ(info.size, out.back().bytes.size());
    }
}

std::vector<CompoundElement> listWithStorage(const Bytes& file)
{
    VvMemoryStream stream(std::vector<unsigned char>(file.begin(), file.end()));
    tools::VvRef<VotStorage> storage = new VotStorage(&stream, false);
    EXPECT_EQ(storage->GetError(), ERRCODE_NONE);
    std::vector<CompoundElement> elements;
    list(*storage, "", elements);
    // Sorting by path makes the comparison independent of the order in which the directory lists
    // its elements.
    std::sort(elements.begin(), elements.end(),
              [](const CompoundElement& a, const CompoundElement& b) { return a.path < b.path; });
    return elements;
}

// The file with a 32-bit header field replaced.
Bytes patched(Bytes file, std::size_t offset, sal_uInt32 value)
{
    // Writes the lowest byte first, as the format stores numbers: 0x00FFFFFF becomes FF FF FF 00.
    // An offset beyond the file makes at() throw.
    for (std::size_t i = 0; i < 4; ++i)
        file.at(offset + i) = static_cast<char>(value >> (8 * i));
    return file;
}

using Tree = std::vector<std::pair<std::string, Bytes>>;
} // namespace

TEST(VotStorageTest, AgreesWithOlefileOnEveryElement)
{
    // A path ending in a slash makes an empty storage; the parents of "sub/deeper/leaf" are not
    // listed separately. The sizes 4095 and 4096 lie on both sides of the limit below which a
    // stream is kept in the mini stream. At 512 bytes a sector, 70000 bytes take 137 sectors, more
    // than the 128 entries that one FAT sector holds.
    const std::vector<Tree> trees{
        {{"Equation Native", Bytes(28, '\x1C') + "\x03" + noise(40, 1)}},
        {{"Equation Native/", {}}, {"Equation Native/inner", noise(29, 2)}},
        {{"WordDocument", noise(5000, 3)},
         {"1Table", noise(100, 4)},
         {"0Table", noise(4096, 5)},
         {"sub/deeper/leaf", noise(4095, 6)},
         {"empty", {}}},
        {{"PowerPoint Document", noise(70000, 7)}, {"Current User", noise(60, 8)}},
    };
    ScratchDir dir;
    for (const Tree& tree : trees)
    {
        Bytes file = makeCompoundFile(dir, tree);
        std::vector<CompoundElement> expected = listWithOlefile(dir.write("check.ole", file));
        // Two empty listings would compare equal and prove nothing.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(listWithStorage(file), expected) << tree.front().first;
    }
}

TEST(VotStorageTest, LooksUpRootElementsByKindIgnoringAsciiCase)
{
    ScratchDir dir;
    Bytes file = makeCompoundFile(dir, {{"WordDocument", "abc"}, {"Objects/", {}}, {"Objects/x", "y"}});
    VvMemoryStream stream(std::vector<unsigned char>(file.begin(), file.end()));
    tools::VvRef<VotStorage> storage = new VotStorage(&stream, false);
    ASSERT_EQ(storage->GetError(), ERRCODE_NONE);
    EXPECT_TRUE(storage->IsStream(u"WordDocument"));
    EXPECT_TRUE(storage->IsStream(u"worddocument"));
    // A name that is just the beginning of an element's name must not match.
    EXPECT_FALSE(storage->IsStream(u"WordDocumen"));
    EXPECT_FALSE(storage->IsStream(u"Objects"));
    EXPECT_TRUE(storage->IsStorage(u"Objects"));
    EXPECT_TRUE(storage->IsContained(u"Objects"));
    EXPECT_FALSE(storage->IsContained(u"x")); // only the root's own elements

    // Streams hold their bytes: they outlive the storage.
    tools::VvRef<VotStorageStream> word = storage->OpenVotStream(u"WORDDOCUMENT", READ_ONLY);
    storage.clear();
    EXPECT_EQ(streamBytes(*word), "abc");
}

TEST(VotStorageTest, MissingElementsAndWritesGiveStreamsInError)
{
    ScratchDir dir;
    Bytes file = makeCompoundFile(dir, {{"WordDocument", noise(20, 9)}, {"Objects/", {}}, {"Objects/x", "y"}});
    VvMemoryStream stream(std::vector<unsigned char>(file.begin(), file.end()));
    tools::VvRef<VotStorage> storage = new VotStorage(&stream, false);
    // Three ways to fail: a name that does not exist, a storage opened as a stream, and an
    // existing stream opened for writing.
    for (auto [name, mode] : {std::pair<const char16_t*, sal_uInt16>{u"missing", READ_ONLY},
                              {u"Objects", READ_ONLY},
                              {u"WordDocument", StreamMode::READ | StreamMode::WRITE}})
    {
        tools::VvRef<VotStorageStream> opened = storage->OpenVotStream(name, mode);
        // A failed open still returns an object, with the error set on it, so callers check
        // GetError rather than a null reference.
        ASSERT_TRUE(opened.is());
        EXPECT_NE(opened->GetError(), ERRCODE_NONE);
        // The position stays at 0 even for WordDocument, whose 20 bytes would allow a seek to 10.
        EXPECT_EQ(opened->Seek(10), 0u);
    }
    EXPECT_NE(storage->OpenVotStorage(u"WordDocument")->GetError(), ERRCODE_NONE);
}

TEST(VotStorageTest, OtherBytesAreNoCompoundFile)
{
    // The first 512 bytes are a valid header with none of the sectors it refers to.
    Bytes header = makeCompoundFile(ScratchDir(), {{"a", "b"}}).substr(0, 512);
    for (const Bytes& bytes : {Bytes(), Bytes("{\\rtf1 plain text"), Bytes(600, '\0'), header})
    {
        VvMemoryStream stream(std::vector<unsigned char>(bytes.begin(), bytes.end()));
        tools::VvRef<VotStorage> storage = new VotStorage(&stream, false);
        EXPECT_NE(storage->GetError(), ERRCODE_NONE);
        // A storage in error still answers calls: it contains nothing and hands out streams in
        // error.
        EXPECT_FALSE(storage->IsContained(u"a"));
        EXPECT_NE(storage->OpenVotStream(u"a", READ_ONLY)->GetError(), ERRCODE_NONE);
    }
}

TEST(VotStorageTest, DamagedFilesGiveErrorsOrShortStreamsAndNeverHang)
{
    ScratchDir dir;
    // At 5000 bytes the stream lies above the 4096 limit and so has its own chain of ordinary
    // sectors for the damage to hit.
    const Bytes big = noise(5000, 10);
    Bytes file = makeCompoundFile(dir, {{"Big", big}, {"Small", noise(100, 11)}});
    struct Case
    {
        Damage damage;
        // Tells whether the damage already makes the storage fail to open. If false, the storage
        // opens without error and the fault shows when the stream is opened.
        bool storageError;
    };
    for (Case c : {Case{Damage::LoopingStreamChain, false}, Case{Damage::StreamSectorPastEnd, false},
                   Case{Damage::LoopingDirectoryChain, true}, Case{Damage::DirectoryLinkOutOfRange, false},
                   Case{Damage::CutOff, true}})
    {
        Bytes copy = damaged(file, c.damage, big.substr(0, 32));
        VvMemoryStream stream(std::vector<unsigned char>(copy.begin(), copy.end()));
        tools::VvRef<VotStorage> storage = new VotStorage(&stream, false);
        EXPECT_EQ(storage->GetError() != ERRCODE_NONE, c.storageError) << int(c.damage);
        tools::VvRef<VotStorageStream> opened = storage->OpenVotStream(u"Big", READ_ONLY);
        Bytes got = streamBytes(*opened);
        // Whatever comes is a prefix of the stream, and a short stream is in error.
        EXPECT_EQ(big.substr(0, got.size()), got) << int(c.damage);
        EXPECT_NE(opened->GetError(), ERRCODE_NONE) << int(c.damage);
        std::vector<VotStorageInfo> infos;
        storage->FillInfoList(infos);
        // The intact file has two elements; a damaged directory must not list one of them again.
        EXPECT_LE(infos.size(), 2u);
    }
}

TEST(VotStorageTest, HostileHeadersAreBounded)
{
    ScratchDir dir;
    Bytes file = makeCompoundFile(dir, {{"Big", noise(5000, 12)}});
    // patched takes the file by value, so each copy differs from the intact file in a single
    // field.
    auto patch = [&](std::size_t offset, sal_uInt32 value) { return patched(file, offset, value); };
    // A huge FAT count, a DIFAT chain into itself, a FAT sector past the end, a directory start
    // past the end, a huge mini cut-off (every stream small, in a broken mini stream).
    for (const Bytes& copy : {patch(0x2C, 0xFFFFFFF0), patch(0x44, 0), patch(0x48, 0x7FFFFFFF), patch(0x4C, 0x00FFFFFF),
                              patch(0x30, 0x00FFFFFF), patch(0x38, 0xFFFFFFFF)})
    {
        VvMemoryStream stream(std::vector<unsigned char>(copy.begin(), copy.end()));
        tools::VvRef<VotStorage> storage = new VotStorage(&stream, false);
        tools::VvRef<VotStorageStream> opened = storage->OpenVotStream(u"Big", READ_ONLY);
        // 5000 is the true length, and no header value may make the stream look longer. Whether
        // the open fails is left open here.
        EXPECT_LE(opened->remainingSize(), 5000u);
    }
}

TEST(VotStorageTest, MiniStreamCutoffOtherThan4096IsReadAs4096)
{
    // The header field at 0x38 may only hold 4096; olefile reads every other value as 4096 too.
    ScratchDir dir;
    // Two streams belong in the mini stream and one in ordinary sectors. Taken literally, a
    // cut-off of 100 would send the 4095-byte stream to the ordinary sectors, and 0xFFFFFFFF would
    // send the 5000-byte one to the mini stream.
    const Bytes file = makeCompoundFile(
        dir, {{"WordDocument", noise(100, 17)}, {"1Table", noise(4095, 18)}, {"Data", noise(5000, 19)}});
    const std::vector<CompoundElement> intact = listWithOlefile(dir.write("intact.ole", file));
    // Makes sure that the listing used as the yardstick is complete before the altered files are
    // compared with it.
    ASSERT_EQ(intact.size(), 3u);
    for (sal_uInt32 cutoff : {0u, 3u, 100u, 4095u, 4097u, 0xFFFFFFFFu})
    {
        const Bytes copy = patched(file, 0x38, cutoff);
        EXPECT_EQ(listWithOlefile(dir.write("cutoff.ole", copy)), intact) << cutoff;
        EXPECT_EQ(listWithStorage(copy), intact) << cutoff;
    }
}

TEST(VotStorageTest, RandomlyCorruptedFilesStayInBounds)
{
    ScratchDir dir;
    const Bytes file = makeCompoundFile(
        dir, {{"Big", noise(9000, 13)}, {"Small", noise(300, 14)}, {"Folder/", {}}, {"Folder/Inner", noise(70, 15)}});
    // A fixed seed makes all 300 rounds repeatable.
    std::mt19937 random(16);
    for (int round = 0; round < 300; ++round)
    {
        // Each round starts from the intact file, so damage does not add up over the rounds.
        Bytes copy = file;
        // Header, FAT, directory and mini FAT sit in the first and last sectors of these files.
        for (int hit = 0; hit < 8; ++hit)
        {
            // Picks either one of the first 512 bytes or one of the last 2048. The subtraction
            // cannot wrap, because the file holds a stream of 9000 bytes and is longer than that.
            std::size_t at = random() % 2 ? random() % 512 : copy.size() - 1 - random() % 2048;
            copy[at] = static_cast<char>(random());
        }
        VvMemoryStream stream(std::vector<unsigned char>(copy.begin(), copy.end()));
        tools::VvRef<VotStorage> storage = new VotStorage(&stream, false);
        std::vector<VotStorageInfo> infos;
        storage->FillInfoList(infos);
        // A directory entry takes 128 bytes, so a longer list would mean that some entry was
        // visited twice.
        EXPECT_LE(infos.size(), copy.size() / 128);
        for (const char16_t* name : {u"Big", u"Small", u"Folder"})
        {
            EXPECT_LE(streamBytes(*storage->OpenVotStream(name, READ_ONLY)).size(), copy.size());
            std::vector<VotStorageInfo> inner;
            // Also opens the two streams as storages. The result is not checked: the call must
            // just return, whatever state the object is in.
            storage->OpenVotStorage(name)->FillInfoList(inner);
        }
    }
}
