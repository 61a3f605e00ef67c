/*
 * Checks that Any gives back what was put in and refuses what it should not convert. The cases run
 * from structs, sequences and integers to interfaces and exceptions; Info supplies a live object
 * for the interface cases. One test covers the copying of Sequence by itself.
 */
#include "platform/componentrt/ImplHelper.hpp"

#include <gtest/gtest.h>

using namespace zvq::uno;
using com::kelt::varn::lang::Locale;
using com::kelt::varn::lang::XServiceInfo;
using rtl::OUString;

namespace
{
// Lists two service names for supportsService to match; the tests expect test.B to be found and
// test.b not, as case counts.
class Info final : public cppu::WeakImplHelper<XServiceInfo>
{
public:
    OUString getImplementationName() override { return u"test.Info"; }
    bool supportsService(const OUString& name) override { return cppu::supportsService(this, name); }
    Sequence<OUString> getSupportedServiceNames() override { return {u"test.A", u"test.B"}; }
};
} // namespace

TEST(AnyTest, StructsAndSequencesRoundTrip)
{
    Locale locale{u"de", u"DE", u""};
    Sequence<Locale> locales{locale, Locale{u"fr", u"", u""}};
    Any holder(locales);
    // A sequence type is named by [] and its element's type name.
    EXPECT_EQ(holder.getValueTypeName(), u"[]com.kelt.varn.lang.Locale");
    Any copy = holder;
    Sequence<Locale> back;
    ASSERT_TRUE(copy >>= back);
    ASSERT_EQ(back.getLength(), 2);
    EXPECT_EQ(back[0], locale);
    EXPECT_EQ(back[1].Language, u"fr");
    EXPECT_TRUE(copy == holder);

    Sequence<Any> nested{Any(locale), Any(OUString(u"text")), Any(sal_Int32(7))};
    Any outer(nested);
    Sequence<Any> nestedBack = outer.get<Sequence<Any>>();
    EXPECT_EQ(nestedBack[0].get<Locale>().Country, u"DE");
    EXPECT_EQ(nestedBack[1].get<OUString>(), u"text");
}

TEST(AnyTest, SequenceCopiesOnWrite)
{
    Sequence<OUString> first{u"a", u"b"};
    Sequence<OUString> second = first;
    // getArray gives write access, so second has to part from first here; otherwise z would show
    // in both.
    second.getArray()[0] = u"z";
    EXPECT_EQ(first[0], u"a");
    EXPECT_EQ(second[0], u"z");
    second.realloc(3);
    EXPECT_EQ(second.getLength(), 3);
    EXPECT_TRUE(second[2].isEmpty());
    EXPECT_EQ(second[1], u"b");
}

TEST(AnyTest, ExtractionWidensIntegersOnly)
{
    struct Case
    {
        Any value;
        bool toInt32;
        bool toInt16;
        bool toBool;
    };
    // The width of the held type decides, not the value: sal_Int32(1) is refused as 16-bit
    // although 1 would fit, and sal_uInt16(60000) is accepted although it exceeds 32767. Booleans
    // and integers do not convert into each other.
    const Case cases[] = {
        {Any(sal_Int8(-3)), true, true, false},   {Any(sal_Int16(-300)), true, true, false},
        {Any(sal_uInt16(60000)), true, true, false}, {Any(sal_Int32(1)), true, false, false},
        {Any(sal_uInt32(5)), true, false, false},  {Any(sal_Int64(5)), false, false, false},
        {Any(true), false, false, true},          {Any(OUString(u"1")), false, false, false},
        {Any(), false, false, false},
    };
    for (const Case& c : cases)
    {
        sal_Int32 wide = 0;
        sal_Int16 narrow = 0;
        bool flag = false;
        EXPECT_EQ(c.value >>= wide, c.toInt32) << c.value.getValueTypeName().toUtf8().getStr();
        EXPECT_EQ(c.value >>= narrow, c.toInt16) << c.value.getValueTypeName().toUtf8().getStr();
        EXPECT_EQ(c.value >>= flag, c.toBool) << c.value.getValueTypeName().toUtf8().getStr();
    }
    sal_Int32 value = 0;
    // Widening keeps the sign: the byte 0xFD becomes -3, not 253.
    Any(sal_Int8(-3)) >>= value;
    EXPECT_EQ(value, -3);
}

TEST(AnyTest, FailedExtractionThrowsItsText)
{
    Any text(OUString(u"abc"));
    try
    {
        text.get<bool>();
        FAIL() << "no exception";
    }
    catch (const RuntimeException& e)
    {
        // The text names the held type first, then the wanted one.
        EXPECT_EQ(e.Message, u"Cannot extract an Any(string) to boolean!");
    }
    EXPECT_THROW(Any().get<OUString>(), RuntimeException);
}

TEST(AnyTest, InterfacesAreQueriedOnExtraction)
{
    Reference<XServiceInfo> info(new Info);
    // Stored as plain XInterface, so the extraction below succeeds only by asking the object for
    // XServiceInfo.
    Any holder{Reference<XInterface>(info)};
    EXPECT_EQ(holder.getValueTypeName(), u"zvq.uno.XInterface");
    Reference<XServiceInfo> back;
    ASSERT_TRUE(holder >>= back);
    EXPECT_EQ(back->getImplementationName(), u"test.Info");
    Reference<com::kelt::varn::lang::XEventListener> wrong;
    EXPECT_FALSE(holder >>= wrong);
    EXPECT_TRUE(info->supportsService(u"test.B"));
    EXPECT_FALSE(info->supportsService(u"test.b"));
}

TEST(AnyTest, GetExtractsInterfacesAndExceptionsAsCppValues)
{
    Reference<XServiceInfo> info(new Info);
    Any holder{Reference<XInterface>(info)};
    EXPECT_EQ(holder.get<Reference<XServiceInfo>>()->getImplementationName(), u"test.Info");
    EXPECT_TRUE(holder.has<Reference<XServiceInfo>>());
    Any error{com::kelt::varn::lang::IllegalArgumentException(u"bad", info, 3)};
    auto extracted = error.get<com::kelt::varn::lang::IllegalArgumentException>();
    EXPECT_EQ(extracted.ArgumentPosition, 3);
    EXPECT_EQ(extracted.Message, u"bad");
    // Context still refers to the same object after the exception went through the Any.
    EXPECT_TRUE(extracted.Context == info);
}
