// Recovery after bad input: NaN or infinite input samples or zone values, then instanceClear
// with good zones, must sound exactly as a fresh instance does.
#include "state_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using Limits = std::numeric_limits<FAUSTFLOAT>;

const FAUSTFLOAT badValues[] = {Limits::quiet_NaN(), Limits::infinity(), -Limits::infinity()};

const char* const labels[] = {"ON", "drive", "flutterdepth", "flutterfreq", "gain",
                              "speed", "tapehiss", "tapetype", "wowdepth", "wowfreq"};

std::vector<std::uint64_t> bitsOf(const std::vector<FAUSTFLOAT>& v)
{
    std::vector<std::uint64_t> b;
    for (FAUSTFLOAT x : v) b.push_back(test::bits(x));
    return b;
}

bool allFinite(const std::vector<FAUSTFLOAT>& v)
{
    for (FAUSTFLOAT x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// Long enough to pass through both delay lines and their longest taps.
const std::vector<FAUSTFLOAT> good = test::signal(12000);

// What a fresh instance gives with every stage active.
std::vector<FAUSTFLOAT> freshOutput()
{
    auto p = test::makeProbe();
    test::activate(*p);
    return test::run(*p, good, 256);
}

// Runs good input, then a bad input sample or zone value (label null: input only) for a while,
// then clears with good zones.
std::vector<FAUSTFLOAT> outputAfterClear(const char* label, FAUSTFLOAT badZone, FAUSTFLOAT badInput)
{
    auto p = test::makeProbe();
    test::activate(*p);
    test::run(*p, good, 256);
    std::vector<FAUSTFLOAT> bad = test::signal(3000, 99u);
    bad[100] = badInput;
    if (label != nullptr) p->setZone(label, badZone);
    test::run(*p, bad, 256);
    test::activate(*p);
    p->instanceClear();
    return test::run(*p, good, 256);
}

// Each bad value as an input sample, and in each zone.
TEST(Recovery, ClearAfterBadInputOrZoneSoundsAsAFreshInstance)
{
    const std::vector<std::uint64_t> expected = bitsOf(freshOutput());
    for (FAUSTFLOAT bad : badValues) {
        SCOPED_TRACE(std::to_string(bad));
        EXPECT_EQ(bitsOf(outputAfterClear(nullptr, 0, bad)), expected) << "input";
        for (const char* label : labels) EXPECT_EQ(bitsOf(outputAfterClear(label, bad, 0)), expected) << label;
    }
}

// Without a clear, one NaN input sample stays in the DC-blocking high-passes: the output stays
// NaN however long good input follows. Hosts clear after bad input.
TEST(Recovery, WithoutClearANanInputSampleStays)
{
    auto p = test::makeProbe();
    test::activate(*p);
    std::vector<FAUSTFLOAT> input = test::signal(48000);
    input[10] = Limits::quiet_NaN();
    const std::vector<FAUSTFLOAT> output = test::run(*p, input, 256);
    EXPECT_TRUE(allFinite({output.begin(), output.begin() + 10}));
    for (std::size_t i = 10; i < output.size(); ++i) ASSERT_TRUE(std::isnan(output[i])) << i;
}

}  // namespace
