/*
 * Recognises two kinds of formula file from their bytes alone; the proposed type and the file name
 * play no part. The input is first opened as a compound file, where an equation stream with a low
 * enough version settles the matter. Only an input that did not open as a compound file is then
 * examined as text. Both steps use the same stream, so the text step has to go back to the start.
 */
#include "components/detectors/mathdetect/VmFilterDetect.hpp"

#include "components/detectors/shell/DetectorInput.hpp"
#include "platform/componentrt/Ucb.hpp"
#include "platform/componentrt/VotStorage.hpp"

#include <cstring>
#include <optional>
#include <string_view>

namespace vm
{
namespace
{
using rtl::OUString;

constexpr std::size_t MATHML_PROBE = 200;

// The MTEF version after the 28-byte header of the storage's "Equation Native" stream.
std::optional<sal_uInt8> equationVersion(VotStorage& storage)
{
    tools::VvRef<VotStorageStream> stream =
        storage.OpenVotStream(u"Equation Native", StreamMode::READ | StreamMode::NOCREATE | StreamMode::SHARE_DENYNONE);
    if (!stream.is() || stream->GetError() != ERRCODE_NONE)
        return std::nullopt;
    // The byte order must be set before the first read, because it governs the multi-byte reads
    // below.
    stream->SetEndian(VvStreamEndian::LITTLE);
    sal_uInt16 headerSize = 0, clipboardFormat = 0;
    sal_uInt32 version = 0, size = 0, reserved = 0;
    unsigned char mtefVersion = 0;
    // These reads only move the position: 2 + 4 + 2 + 4 = 12 bytes here and 4 * 4 = 16 in the loop
    // bring it to offset 28.
    stream->ReadUInt16(headerSize).ReadUInt32(version).ReadUInt16(clipboardFormat).ReadUInt32(size);
    for (int i = 0; i < 4; ++i)
        stream->ReadUInt32(reserved);
    stream->ReadUChar(mtefVersion);
    // A stream of 28 bytes or fewer leaves the version at its initial 0, which the caller would
    // accept. The error state tells that apart from a real version 0.
    if (stream->GetError() != ERRCODE_NONE)
        return std::nullopt;
    return mtefVersion;
}

bool isMathML(VvStream& stream)
{
    stream.Seek(0);
    // Skips a leading byte order mark, so the comparisons below start at the first real character.
    stream.StartReadingUnicodeText(RTL_TEXTENCODING_DONTKNOW);
    char bytes[MATHML_PROBE];
    std::size_t got = stream.ReadBytes(bytes, sizeof(bytes));
    // The shortest accepted beginning, "<math ", has six characters.
    if (got < 6)
        return false;
    // The bytes read are taken as text up to the first zero byte.
    std::string_view text(bytes, strnlen(bytes, got));
    // After an XML declaration the element may stand anywhere in the bytes read. Without one, the
    // text must begin with it, and a space must follow even the closed tag: "<math>" and a line
    // break is refused.
    if (text.starts_with("<?xml"))
        return text.find("<math>") != std::string_view::npos || text.find("<math ") != std::string_view::npos ||
               text.find("<math:math ") != std::string_view::npos;
    return text.starts_with("<math ") || text.starts_with("<math> ") || text.starts_with("<math:math> ");
}
} // namespace

OUString VmFilterDetect::detect(zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue>& descriptor)
{
    detectors::DetectorInput input(descriptor);
    VvStream* stream = input.stream();
    if (!stream)
        return {};
    stream->Seek(0);
    if (stream->remainingSize() == 0)
        return {};
    // Declared outside the try block so that it survives an exception. A failure while opening
    // leaves it false and the text is still examined; a later one finds it true and the answer is
    // empty.
    bool compound = false;
    try
    {
        tools::VvRef<VotStorage> storage = new VotStorage(stream, false);
        compound = storage->GetError() == ERRCODE_NONE;
        if (compound && storage->IsStream(u"Equation Native"))
        {
            std::optional<sal_uInt8> version = equationVersion(*storage);
            if (version && *version <= 3)
                return u"math_MathType_3x";
        }
    }
    catch (const com::kelt::varn::ucb::ContentCreationException&)
    {
        // The verdict stays as far as it was reached.
    }
    // A compound file is never MathML.
    if (compound)
        return {};
    return isMathML(*stream) ? OUString(u"math_MathML_XML_Math") : OUString();
}
} // namespace vm

extern "C" __attribute__((visibility("default"))) zvq::uno::XInterface*
math_FormatDetector_get_implementation(zvq::uno::XComponentContext*, const zvq::uno::Sequence<zvq::uno::Any>&)
{
    return vm::VmFilterDetect::create();
}
