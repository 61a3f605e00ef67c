/*
 * Loads a detector from a library and runs it on media descriptors built from test bytes. The
 * overloads of detect() and detectPositionable() all end in the one taking a descriptor, which
 * also checks that the detector left it unchanged. unreadableInputs() runs nothing itself and
 * returns descriptors for the caller to try.
 */
#include "platform/componentrt/test/support/LoadedDetector.hpp"

#include "platform/componentrt/ComponentContext.hpp"

namespace componentrt::test
{
using com::kelt::varn::beans::PropertyValue;
using rtl::OUString;
using zvq::uno::Any;
using zvq::uno::Sequence;

// Each member is built from the one before, so they must be declared in this order. A factory
// result lacking either interface makes the constructor throw.
LoadedDetector::LoadedDetector(const char* library, const char* factory)
    : m_library(library),
      m_detector(m_library.create(factory, comphelper::getProcessComponentContext()), zvq::uno::UNO_QUERY_THROW),
      m_info(m_detector, zvq::uno::UNO_QUERY_THROW)
{
}

OUString LoadedDetector::detect(const Bytes& bytes, const OUString& typeName, const OUString& url)
{
    std::vector<std::pair<OUString, Any>> entries{{u"InputStream", Any(inputStream(bytes))}};
    // Empty names and URLs are left out, so the detector sees a missing property rather than an
    // empty one.
    if (!typeName.isEmpty())
        entries.emplace_back(u"TypeName", Any(typeName));
    if (!url.isEmpty())
        entries.emplace_back(u"URL", Any(url));
    return detect(descriptor(entries));
}

OUString LoadedDetector::detect(Sequence<PropertyValue> media)
{
    // detectType gets media itself and could write to it; this copy keeps the original values for
    // the comparison.
    Sequence<PropertyValue> before = media;
    OUString type = m_detector->detectType(media);
    if (!(media == before))
        throw std::logic_error("the detector changed the descriptor");
    return type;
}

OUString LoadedDetector::detectPositionable(const Bytes& head, sal_uInt64 size, const OUString& typeName)
{
    // Passed without oneWay(), so the detector can query it for XSeekable.
    zvq::uno::Reference<com::kelt::varn::io::XInputStream> input(new GeneratedInput(head, size));
    return detect(descriptor({{u"TypeName", Any(typeName)}, {u"InputStream", Any(input)}}));
}

std::vector<Sequence<PropertyValue>> LoadedDetector::unreadableInputs(const OUString& typeName)
{
    zvq::uno::Reference<zvq::uno::XInterface> notAStream = comphelper::getProcessComponentContext();
    Any type(typeName);
    auto* exhausting = new GeneratedInput("{\\rtf1", 1 << 20);
    // This reference owns the stream; the raw pointer remains just to set outOfMemory, a field the
    // interface doesn't offer.
    zvq::uno::Reference<com::kelt::varn::io::XInputStream> exhaustingInput(exhausting);
    exhausting->outOfMemory = true;
    // In order: a seekable stream whose reads throw std::bad_alloc, the same one made one-way, no
    // stream, a string in its place, an object that is no stream, and an empty stream. The first
    // and last also carry a URL.
    return {
        descriptor({{u"TypeName", type}, {u"InputStream", Any(exhaustingInput)}, {u"URL", Any(OUString(u"file:///x.cgm"))}}),
        descriptor({{u"TypeName", type}, {u"InputStream", Any(oneWay(exhaustingInput))}}),
        descriptor({{u"TypeName", type}}),
        descriptor({{u"TypeName", type}, {u"InputStream", Any(OUString(u"file.doc"))}}),
        descriptor({{u"TypeName", type}, {u"InputStream", Any(notAStream)}}),
        descriptor(
            {{u"TypeName", type}, {u"InputStream", Any(inputStream({}))}, {u"URL", Any(OUString(u"file:///x.cgm"))}})};
}
} // namespace componentrt::test
