/*
 * Checks a stream that exposes bytes 100 to 199 of a 1000-byte file as a stream of its own, with
 * positions from 0 to 100. One test walks a single stream through Stat, Seek, Read, the refused
 * calls and the supported interfaces, so each step starts from the position the one before left.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/Util.hpp"
#include "common/test/LogCapture.hpp"
#include "platform/win32/FileStream.hpp"
#include "windows/nimb/MediaRangeStream.hpp"
#include "windows/nimb/test/MediaFiles.hpp"

using namespace Platform;

TEST(MediaRangeStream, ReadsSeeksAndStatsWithinItsRange)
{
    MediaFolder folder;
    const std::string file = folder.write("clip.bin", pattern(1000));
    ComPtr<IStream> fileStream;
    ASSERT_EQ(shCreateStreamOnFileEx(Util::utf8ToWide(file).c_str(), STGM_READ, 0, FALSE, nullptr, &fileStream), S_OK);
    ComPtr<IStream> range = Make<MediaRangeStream>(fileStream.Get(), 100, 100);

    STATSTG stat;
    EXPECT_EQ(range->Stat(&stat, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(stat.cbSize, 100u);
    EXPECT_EQ(stat.type, STGTY_STREAM);
    EXPECT_EQ(stat.pwcsName, nullptr);
    EXPECT_EQ(range->Stat(nullptr, 0), STG_E_INVALIDPOINTER);

    struct SeekCase
    {
        std::int64_t move;
        DWORD origin;
        HRESULT result;
        std::uint64_t position; // after the call
    };
    // The cases build on each other: the end is 100, then -30 from there gives 70, and a refused
    // seek leaves the position as it was. Origin 3 is none of the three valid ones, and INT64_MAX
    // added to 70 would overflow.
    const SeekCase seeks[] = {
        {0, STREAM_SEEK_END, S_OK, 100},     {-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 100},
        {101, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 100}, {-30, STREAM_SEEK_CUR, S_OK, 70},
        {1, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 70}, {5, 3, STG_E_INVALIDFUNCTION, 70},
        {INT64_MAX, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 70}, {0, STREAM_SEEK_SET, S_OK, 0},
    };
    for (const SeekCase& c : seeks)
    {
        std::uint64_t position = 12345;
        EXPECT_EQ(range->Seek(c.move, c.origin, &position), c.result) << c.move << ' ' << c.origin;
        // A move by 0 from the current position reads the position back, also after a failed seek.
        std::uint64_t now = 0;
        range->Seek(0, STREAM_SEEK_CUR, &now);
        EXPECT_EQ(now, c.position);
    }

    char buffer[150] = {};
    ULONG read = 999;
    // Asking for 150 bytes yields the 100 there are, and S_FALSE marks the short read.
    EXPECT_EQ(range->Read(buffer, 150, &read), S_FALSE);
    EXPECT_EQ(read, 100u);
    EXPECT_EQ(std::string(buffer, 100), pattern(200).substr(100));
    EXPECT_EQ(range->Read(buffer, 10, &read), S_FALSE);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(range->Read(buffer, 0, &read), S_OK);
    range->Seek(90, STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(range->Read(buffer, 10, nullptr), S_OK);
    // Position 90 of a range that starts at 100 is byte 190 of the file.
    EXPECT_EQ(buffer[0], patternByte(190));
    ULONG written = 0;
    EXPECT_EQ(range->Write(buffer, 1, &written), STG_E_ACCESSDENIED);
    EXPECT_EQ(range->SetSize(1), E_NOTIMPL);
    EXPECT_EQ(range->Clone(nullptr), E_NOTIMPL);

    ComPtr<IMarshal> marshal;
    ComPtr<IAgileObject> agile;
    ComPtr<ISequentialStream> sequential;
    EXPECT_EQ(range.As(&marshal), S_OK);
    EXPECT_EQ(range.As(&agile), S_OK);
    EXPECT_EQ(range.As(&sequential), E_NOINTERFACE);

    LogCapture log("debug");
    marshal.Reset();
    agile.Reset();
    range.Reset();
    // The reads gave 100, 0, 0 and 10 bytes, so the total of 110 exceeds the length of the range.
    // All three references are dropped first, as the line is expected when the stream goes.
    EXPECT_TRUE(log.contains("Media range 100-199: read 110 of 100 bytes"));
}
