/*
 * Confirms or refuses the proposed type: the answer is that type or an empty string, never a
 * different one. The Rich Text and older Word proposals are checked by their first bytes alone.
 * Any other proposal needs a compound file with the right entries, and one type must also prove to
 * be a template. The checks share one stream whose position they move, so each seeks to the start
 * before reading.
 */
#include "components/detectors/writerdetect/VwFilterDetect.hpp"

#include "components/detectors/shell/DetectorInput.hpp"
#include "platform/componentrt/INetURLObject.hpp"
#include "platform/componentrt/VotStorage.hpp"

#include <algorithm>
#include <array>

namespace vw
{
namespace
{
using rtl::OUString;

constexpr sal_uInt64 FDOT_OFFSET = 10;

bool isWinWord5(VvStream& stream)
{
    stream.Seek(0);
    unsigned char head[3];
    if (stream.ReadBytes(head, sizeof(head)) != sizeof(head))
        return false;
    // The three bytes must match as a group. DC A5 21 is refused although each of its bytes occurs
    // in the table.
    constexpr std::array<std::array<unsigned char, 3>, 4> signatures{
        {{0x9B, 0xA5, 0x21}, {0x9C, 0xA5, 0x21}, {0xDB, 0xA5, 0x2D}, {0xDC, 0xA5, 0x65}}};
    return std::any_of(signatures.begin(), signatures.end(),
                       [&](const auto& signature) { return std::equal(signature.begin(), signature.end(), head); });
}

// A template by its name's extension or, failing that, by the fDot flag of the file information
// block. A stream that ends at or before the flag proves nothing against it.
bool isTemplate(VotStorage& storage, const OUString& url)
{
    // The name is tried first, so a matching extension saves opening the stream.
    if (INetURLObject(url).getExtension().toAsciiLowerCase() == u"dot")
        return true;
    tools::VvRef<VotStorageStream> stream =
        storage.OpenVotStream(u"WordDocument", StreamMode::READ | StreamMode::NOCREATE | StreamMode::SHARE_DENYNONE);
    unsigned char flags = 0;
    // With 10 bytes the seek succeeds but the read gets nothing, and the answer is true; from 11
    // bytes on the flag decides.
    if (!stream.is() || stream->Seek(FDOT_OFFSET) != FDOT_OFFSET || stream->ReadBytes(&flags, 1) != 1)
        return true;
    return (flags & 0x01) != 0;
}

OUString detectCompound(VvStream& stream, const OUString& type, const OUString& url)
{
    stream.Seek(0);
    if (stream.remainingSize() == 0)
        return {};
    try
    {
        tools::VvRef<VotStorage> storage = new VotStorage(&stream, false);
        // This asks only for an entry of that name, so a storage called "WordDocument" passes too.
        if (storage->GetError() != ERRCODE_NONE || !storage->IsContained(u"WordDocument"))
            return {};
        // Types outside this family need no more than that entry. An empty proposal also leaves
        // here and stays empty.
        if (!type.startsWith(u"writer_MS_Word_97"))
            return type;
        // Either table will do; the file is refused only when both are absent.
        if (!storage->IsContained(u"0Table") && !storage->IsContained(u"1Table"))
            return {};
        // Only the exact template type is put to this test. The plain Word 97 type is confirmed
        // for a template as well.
        if (type == u"writer_MS_Word_97_Vorlage" && !isTemplate(*storage, url))
            return {};
        return type;
    }
    catch (...)
    {
        // Whatever the storage code throws, the file is not confirmed.
        return {};
    }
}
} // namespace

OUString VwFilterDetect::detect(zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue>& descriptor)
{
    detectors::DetectorInput input(descriptor);
    OUString type = input.text(u"TypeName");
    VvStream* stream = input.stream();
    if (!stream)
        return {};
    if (type == u"writer_Rich_Text_Format")
    {
        stream->Seek(0);
        // A shorter input yields a shorter string and fails the comparison, which is also
        // case-sensitive: "{\RTF" is refused.
        return read_uInt8s_ToOString(*stream, 5) == "{\\rtf" ? type : OUString();
    }
    if (type == u"writer_MS_WinWord_5")
        return isWinWord5(*stream) ? type : OUString();
    return detectCompound(*stream, type, input.text(u"URL"));
}
} // namespace vw

// The tests find this function by its exact name, so it needs C linkage and default visibility.
// The caller receives one reference and has to release it.
extern "C" __attribute__((visibility("default"))) zvq::uno::XInterface*
com_kelt_varn_comp_writer_FormatDetector_get_implementation(zvq::uno::XComponentContext*,
                                                            const zvq::uno::Sequence<zvq::uno::Any>&)
{
    return vw::VwFilterDetect::create();
}
