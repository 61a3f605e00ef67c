// Test fakes of the office services the checker calls: a spell checker that answers query texts
// from a table and records what it was asked, and a number-text service. Installed into a fresh
// process component context for one test; the test thread owns them.
#pragma once

#include "platform/componentrt/ComponentContext.hpp"
#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/Linguistic2.hpp"
#include "platform/componentrt/StandInContext.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <set>
#include <vector>

namespace tamsel::test
{
namespace linguistic2 = com::kelt::varn::linguistic2;
using rtl::OUString;

class FakeAlternatives final : public cppu::WeakImplHelper<linguistic2::XSpellAlternatives>
{
public:
    explicit FakeAlternatives(std::vector<OUString> items) : m_items(std::move(items)) {}
    zvq::uno::Sequence<OUString> getAlternatives() override
    {
        return zvq::uno::Sequence<OUString>(m_items.data(), static_cast<sal_Int32>(m_items.size()));
    }

private:
    std::vector<OUString> m_items;
};

class FakeSpellChecker final : public cppu::WeakImplHelper<linguistic2::XSpellChecker>
{
public:
    zvq::uno::Sequence<com::kelt::varn::lang::Locale> getSupportedLocales() override { return {}; }
    bool supportsLocale(const com::kelt::varn::lang::Locale&) override { return true; }
    bool isValid(const OUString& word, const com::kelt::varn::lang::Locale&,
                 const zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue>&) override
    {
        const int now = ++inside;
        mostInside = std::max(mostInside.load(), now);
        if (slow)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
        return validWords.count(word) != 0;
    }
    zvq::uno::Reference<linguistic2::XSpellAlternatives>
    spell(const OUString& text, const com::kelt::varn::lang::Locale&,
          const zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue>&) override
    {
        queries.push_back(text);
        auto found = answers.find(text);
        if (found == answers.end())
            return {};
        return new FakeAlternatives(found->second);
    }

    std::set<OUString> validWords;
    std::map<OUString, std::vector<OUString>> answers; // query text -> alternatives
    std::vector<OUString> queries;
    bool slow = false; // lingers in isValid so that overlapping calls would show
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
};

// Answers "<number> in <language>-<country>".
class FakeNumberText final : public cppu::WeakImplHelper<linguistic2::XNumberText>
{
public:
    OUString getNumberText(const OUString& text, const com::kelt::varn::lang::Locale& locale) override
    {
        return text + u" in " + locale.Language + u"-" + locale.Country;
    }
};

// A process context with the fakes (either may be left out) for the test's lifetime.
class FakeServices
{
public:
    explicit FakeServices(bool withSpellChecker = true, bool withNumberText = true)
        : m_context(componentrt::StandInContext::create())
    {
        auto* standIn = componentrt::StandInContext::from(m_context);
        zvq::uno::Reference<zvq::uno::XInterface> checker(static_cast<cppu::OWeakObject*>(spellChecker.get()));
        if (withSpellChecker)
            standIn->registerService(u"com.kelt.varn.linguistic2.SpellChecker",
                                     [checker](const auto&, const auto&) { return checker; });
        if (withNumberText)
            standIn->registerService(u"com.kelt.varn.linguistic2.NumberText", [](const auto&, const auto&)
                                     { return zvq::uno::Reference<zvq::uno::XInterface>(
                                           static_cast<cppu::OWeakObject*>(new FakeNumberText)); });
        comphelper::setProcessComponentContext(m_context);
    }
    ~FakeServices() { comphelper::setProcessComponentContext({}); }
    FakeServices(const FakeServices&) = delete;
    FakeServices& operator=(const FakeServices&) = delete;

    zvq::uno::Reference<FakeSpellChecker> spellChecker{new FakeSpellChecker};

private:
    zvq::uno::Reference<zvq::uno::XComponentContext> m_context;
};
} // namespace tamsel::test
