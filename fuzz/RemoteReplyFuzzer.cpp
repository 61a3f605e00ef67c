// Fuzz target: the input is a paragraph (its first line) and a server's reply (the rest), read
// as a Grammalecte and as a Duden answer. Nothing may crash, and every error must lie inside the
// paragraph.

#include "FuzzCheck.hpp"

#include "components/grammar/dudenclient/DudenChecker.hpp"
#include "components/grammar/grammalecteclient/GrammalecteChecker.hpp"

namespace
{
void checkRanges(const lingucomponent::remote::ErrorList& errors, const rtl::OUString& text)
{
    for (const auto& error : errors)
        Fuzz::check(error.ErrorStart >= 0 && error.ErrorLength >= 0 &&
                        error.ErrorStart + error.ErrorLength <= text.getLength() && error.Suggestions.getLength() <= 10,
                    "an error leaves the paragraph or has too many suggestions");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static lingucomponent::GrammalecteChecker* grammalecte = [] {
        auto* checker = new lingucomponent::GrammalecteChecker;
        checker->acquire(); // kept for the whole run
        return checker;
    }();
    static lingucomponent::DudenChecker* duden = [] {
        auto* checker = new lingucomponent::DudenChecker;
        checker->acquire();
        return checker;
    }();
    const auto [line, reply] = Fuzz::splitFirstLine(Fuzz::text(data, size));
    const rtl::OUString text = rtl::OUString::fromUtf8(line);
    const com::kelt::varn::lang::Locale locale{u"fr", u"FR", u""};
    checkRanges(grammalecte->parseResponse(rtl::OString(reply), text, locale), text);
    checkRanges(duden->parseResponse(rtl::OString(reply), text, locale), text);
    return 0;
}
