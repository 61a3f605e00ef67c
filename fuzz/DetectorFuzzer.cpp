// The compound-file reader and the three type detectors over one input: the first line is the
// proposed type name, a blank and the file's URL; the rest is the file. Every element of the
// compound file is read; no stream may hold more bytes than the file, and each detector must
// answer only what it may answer, the same over a positionable and over a one-way input.

#include "fuzz/FuzzCheck.hpp"

#include "components/detectors/drawdetect/VdFilterDetect.hpp"
#include "components/detectors/mathdetect/VmFilterDetect.hpp"
#include "components/detectors/writerdetect/VwFilterDetect.hpp"
#include "platform/componentrt/VotStorage.hpp"
#include "platform/componentrt/test/support/InputStreams.hpp"

#include <string>
#include <vector>

namespace
{
using com::kelt::varn::beans::PropertyValue;
using rtl::OUString;
using zvq::uno::Any;
using zvq::uno::Sequence;

// Walks the storage's elements; budget bounds the storages opened, since a damaged directory
// may name a storage inside itself.
void readAll(VotStorage& storage, std::size_t fileSize, int& budget)
{
    std::vector<VotStorageInfo> infos;
    storage.FillInfoList(infos);
    Fuzz::check(infos.size() <= fileSize / 128, "more elements than directory entries fit in the file");
    for (const VotStorageInfo& info : infos)
    {
        if (info.isStorage)
        {
            tools::VvRef<VotStorage> inner = storage.OpenVotStorage(info.name);
            if (--budget > 0)
                readAll(*inner, fileSize, budget);
            continue;
        }
        tools::VvRef<VotStorageStream> stream =
            storage.OpenVotStream(info.name, StreamMode::READ | StreamMode::NOCREATE | StreamMode::SHARE_DENYNONE);
        const sal_uInt64 size = stream->remainingSize();
        Fuzz::check(size <= info.size && size <= fileSize, "a stream holds more than it or the file can");
        Fuzz::check(size == info.size || stream->GetError() != ERRCODE_NONE, "a short stream is not in error");
    }
}

template <class D> OUString detect(const std::string& file, const OUString& type, const OUString& url, bool seekable)
{
    static D* detector = [] {
        auto* made = new D;
        made->acquire(); // kept for the whole run
        return made;
    }();
    zvq::uno::Reference<com::kelt::varn::io::XInputStream> input =
        new componentrt::test::GeneratedInput(file, file.size());
    Sequence<PropertyValue> media(3);
    media.getArray()[0].Name = u"InputStream";
    media.getArray()[0].Value = Any(seekable ? input : componentrt::test::oneWay(input));
    media.getArray()[1].Name = u"TypeName";
    media.getArray()[1].Value = Any(type);
    media.getArray()[2].Name = u"URL";
    media.getArray()[2].Value = Any(url);
    return detector->detectType(media);
}

template <class D>
OUString detectBoth(const std::string& file, const OUString& type, const OUString& url)
{
    const OUString answer = detect<D>(file, type, url, true);
    Fuzz::check(answer == detect<D>(file, type, url, false), "one-way and positionable inputs answer otherwise");
    return answer;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const auto [line, rest] = Fuzz::splitFirstLine(Fuzz::text(data, size));
    const std::size_t blank = line.find(' ');
    const OUString type = OUString::fromUtf8(line.substr(0, blank));
    const OUString url = OUString::fromUtf8(blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1));
    const std::string file(rest);

    VvMemoryStream stream(std::vector<unsigned char>(file.begin(), file.end()));
    tools::VvRef<VotStorage> storage = new VotStorage(&stream, false);
    int budget = 64;
    readAll(*storage, file.size(), budget);

    const OUString math = detectBoth<vm::VmFilterDetect>(file, type, url);
    Fuzz::check(math.isEmpty() || math == u"math_MathType_3x" || math == u"math_MathML_XML_Math",
                "the formula detector answers a name of no formula type");
    const OUString writer = detectBoth<vw::VwFilterDetect>(file, type, url);
    Fuzz::check(writer.isEmpty() || writer == type, "the text detector answers a name it was not proposed");
    detectBoth<vd::VdFilterDetect>(file, type, url);
    return 0;
}
