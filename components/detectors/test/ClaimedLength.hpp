// For the detectors' tests: detection of an input that claims far more bytes than it holds, as a
// sparse file does, checked to cost what is read. Used on the test thread.
#pragma once

#include "PeakGrowth.hpp"

#include "platform/componentrt/test/support/LoadedDetector.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace componentrt::test
{
// Detects the head followed by zero bytes up to 8 TiB; the memory peak grows by less than
// 64 MiB and the detection ends well within a few seconds (a hang-guard). Answers the type.
inline rtl::OUString detectClaimingTerabytes(LoadedDetector& detector, const Bytes& head, const rtl::OUString& type)
{
    const tamsel::test::PeakGrowth memory;
    const auto started = std::chrono::steady_clock::now();
    const rtl::OUString found = detector.detectPositionable(head, 8ull << 40, type);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_TRUE(memory.readable());
    EXPECT_LT(memory.mebibytes(), 64);
    return found;
}
} // namespace componentrt::test
