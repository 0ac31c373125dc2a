// Saturator and head filtering: the exact operations of the curve and its recursions, the limits
// of the curve at both ends of the exponential's range, and the settled values under a constant.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using test::makeProbe;
using test::step;
using test::shift;
using test::noteFirstDifference;

using test::Sample;
namespace k = magnora::k;

constexpr bool kSingle = test::isSingleBuild;

// Above this the curve's exponential vanishes next to 1, so q is exactly 2; below the overflow
// edge exp(-5w) is +inf and q is exactly 0. Both lie much closer to 0 in 32-bit arithmetic.
constexpr Sample kSaturatedAbove = kSingle ? Sample(3.34) : Sample(7.36);
constexpr Sample kOverflowBelow = kSingle ? Sample(-17.8) : Sample(-142.0);


// The stage written out from its definition, step by step with every grouping, fed with the
// class's own inputStage. Its histories use the class's layout, so they compare entry by entry.
struct HeadModel {
    Sample inputPrev = 0;
    Sample satLowpass[2]{}, satEmphasis[2]{}, satOut[2]{}, headLowpass1[2]{};
    Sample headLowpass2[3]{}, headOut[2]{}, lowCut1[2]{}, lowCut2[2]{};

    void step(Sample input)
    {
        constexpr Sample one = 1;
        const auto& h2 = k::headLowpass2;
        satLowpass[0] = k::satLowpass.a * satLowpass[1] + k::satLowpass.b * (input + inputPrev);
        satEmphasis[0] = satLowpass[0] - Sample(0.3) * satEmphasis[1];
        const Sample e = std::exp(Sample(-5) * satEmphasis[0]);
        const Sample q = Sample(2) / (e + one);
        if constexpr (kSingle) {
            satOut[0] = q + (Sample(0.3) * satOut[1] - one);
        } else {
            satOut[0] = (q + Sample(0.3) * satOut[1]) - one;
        }
        // The pole is negative: b*(x0 + x1) - |a|*y1 and a*y1 + b*(x0 + x1) are the same bits.
        headLowpass1[0] = k::headLowpass1.b * (satOut[0] + satOut[1]) - (-k::headLowpass1.a) * headLowpass1[1];
        headLowpass2[0] = headLowpass1[0] - (h2.a1 * headLowpass2[1] + h2.a2 * headLowpass2[2]);
        headOut[0] = h2.b1 * headLowpass2[1] + h2.b0 * (headLowpass2[0] + headLowpass2[2]);
        lowCut1[0] = k::lowCut.a * lowCut1[1] + k::lowCut.b * (headOut[0] - headOut[1]);
        lowCut2[0] = k::lowCut.a * lowCut2[1] + k::lowCut.b * (lowCut1[0] - lowCut1[1]);

        inputPrev = input;
        shift(satLowpass), shift(satEmphasis), shift(satOut);
        shift(headLowpass1), shift(headLowpass2), shift(headOut);
        shift(lowCut1), shift(lowCut2);
    }
};

static_assert(k::headLowpass1.a < 0 && k::headLowpass2.a1 > 0, "grouping of the 15 kHz low-pass");

std::string firstDifference(const test::Probe& p, const HeadModel& m)
{
    std::string first;
    noteFirstDifference("satLowpass", p.satLowpass, m.satLowpass, first);
    noteFirstDifference("satEmphasis", p.satEmphasis, m.satEmphasis, first);
    noteFirstDifference("satOut", p.satOut, m.satOut, first);
    noteFirstDifference("headLowpass1", p.headLowpass1, m.headLowpass1, first);
    noteFirstDifference("headLowpass2", p.headLowpass2, m.headLowpass2, first);
    noteFirstDifference("headOut", p.headOut, m.headOut, first);
    noteFirstDifference("lowCut1", p.lowCut1, m.lowCut1, first);
    noteFirstDifference("lowCut2", p.lowCut2, m.lowCut2, first);
    return first;
}

// Deterministic noise in [-1, 1).
struct Noise {
    std::uint32_t state = 12345;
    double next()
    {
        state = state * 1664525u + 1013904223u;
        return double(state) / 2147483648.0 - 1.0;
    }
};

// At full drive: a quiet stretch, loud noise that drives the curve past both edges of the
// exponential in every build, huge noise, huge held values of either sign, and quiet again.
// The input stage inverts, so a positive hold drives the curve to its negative limit.
constexpr std::size_t kPositiveHoldEnd = 2999;
constexpr std::size_t kNegativeHoldEnd = 3199;

std::vector<FAUSTFLOAT> loudInput()
{
    std::vector<FAUSTFLOAT> x;
    Noise noise;
    for (int i = 0; i < 1000; ++i) x.push_back(FAUSTFLOAT(0.8 * std::sin(0.05 * i) + 0.1 * noise.next()));
    for (int i = 0; i < 1500; ++i) x.push_back(FAUSTFLOAT(2000.0 * noise.next()));
    for (int i = 0; i < 300; ++i) x.push_back(FAUSTFLOAT(1e7 * noise.next()));
    while (x.size() <= kPositiveHoldEnd) x.push_back(FAUSTFLOAT(1e6));
    while (x.size() <= kNegativeHoldEnd) x.push_back(FAUSTFLOAT(-1e6));
    for (int i = 0; i < 1000; ++i) x.push_back(FAUSTFLOAT(0.3 * std::sin(0.01 * i)));
    return x;
}

TEST(Saturation, SilenceLeavesEveryMemberAtZero)
{
    for (FAUSTFLOAT drive : {FAUSTFLOAT(0.5), FAUSTFLOAT(1)}) {
        SCOPED_TRACE(drive);
        auto p = makeProbe();
        p->setZone("drive", drive);
        test::run(*p, std::vector<FAUSTFLOAT>(3000, 0), 100);
        for (const Sample* member : {p->satLowpass, p->satEmphasis, p->satOut, p->headLowpass1,
                                     p->headOut, p->lowCut1, p->lowCut2}) {
            EXPECT_EQ(member[0], 0);
            EXPECT_EQ(member[1], 0);
        }
        for (Sample v : p->headLowpass2) EXPECT_EQ(v, 0);
    }
}

// Every member, every sample, bit for bit, over a run that crosses both edges of the curve.
// On those samples the curve's value is also checked against its limiting form.
TEST(Saturation, FollowsItsOperationsBitForBit)
{
    auto p = makeProbe();
    p->setZone("drive", 1);
    HeadModel m;
    int saturated = 0;
    int overflowed = 0;
    const std::vector<FAUSTFLOAT> input = loudInput();
    for (std::size_t i = 0; i < input.size(); ++i) {
        const Sample previousOut = p->satOut[1];
        step(*p, input[i]);
        m.step(p->inputStage[0]);
        ASSERT_EQ(firstDifference(*p, m), "") << "differs at sample " << i;

        const Sample w = p->satEmphasis[0];
        const Sample out = p->satOut[0];
        ASSERT_FALSE(std::isnan(out)) << "sample " << i;
        if (w > kSaturatedAbove) {
            ++saturated;
            const Sample q2 = kSingle ? Sample(2) + (Sample(0.3) * previousOut - Sample(1))
                                      : (Sample(2) + Sample(0.3) * previousOut) - Sample(1);
            ASSERT_EQ(test::bits(out), test::bits(q2)) << "sample " << i << ", w " << w;
        } else if (w < kOverflowBelow) {
            ++overflowed;
            ASSERT_EQ(test::bits(out), test::bits(Sample(0.3) * previousOut - Sample(1)))
                << "sample " << i << ", w " << w;
        }
    }
    EXPECT_GT(saturated, 100);
    EXPECT_GT(overflowed, 100);
}

// The curve's value next to each edge, from satOut[1] = 0: just below the saturation edge q is
// still below 2, just above it the output is exactly 1; past the overflow edge it is exactly -1.
TEST(Saturation, CurveEdges)
{
    struct Case {
        Sample w;
        bool reachesOne;
    };
    const Case cases[] = {
        {kSingle ? Sample(3.3) : Sample(7.3), false},
        {kSingle ? Sample(3.4) : Sample(7.4), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        auto p = makeProbe();
        // With a silent input stage, satEmphasis[0] = a * satLowpass[1].
        p->satLowpass[0] = p->satLowpass[1] = c.w / k::satLowpass.a;
        step(*p, 0);
        ASSERT_NEAR(p->satEmphasis[0], c.w, 1e-5);
        if (c.reachesOne) {
            EXPECT_EQ(p->satOut[0], 1);
        } else {
            EXPECT_LT(p->satOut[0], 1);
            EXPECT_GT(p->satOut[0], Sample(0.999));
        }
    }

    for (Sample w : {kOverflowBelow - Sample(1), Sample(-1e6)}) {
        SCOPED_TRACE(w);
        ASSERT_TRUE(std::isinf(std::exp(Sample(-5) * w)));
        for (Sample previous : {Sample(0), Sample(0.7), Sample(-1.3)}) {
            auto p = makeProbe();
            p->satLowpass[0] = p->satLowpass[1] = w / k::satLowpass.a;
            p->satOut[0] = p->satOut[1] = previous;
            step(*p, 0);
            ASSERT_LT(p->satEmphasis[0], kOverflowBelow);
            EXPECT_EQ(test::bits(p->satOut[0]), test::bits(Sample(0.3) * previous - Sample(1)));
        }
    }
}

// From a cleared state the output never leaves +-1/0.7, each step stays within 1 + 0.3|previous|
// (to the rounding of the last operation), and a held extreme brings it to the limit.
TEST(Saturation, BoundedHoweverLargeTheInput)
{
    constexpr Sample eps = std::numeric_limits<Sample>::epsilon();
    const Sample limit = Sample(1) / Sample(0.7);
    auto p = makeProbe();
    p->setZone("drive", 1);
    const std::vector<FAUSTFLOAT> input = loudInput();
    for (std::size_t i = 0; i < input.size(); ++i) {
        const Sample previous = p->satOut[1];
        step(*p, input[i]);
        const Sample out = p->satOut[0];
        ASSERT_LE(std::fabs(out), limit * (1 + 2 * eps)) << "sample " << i;
        ASSERT_LE(std::fabs(out), (Sample(1) + Sample(0.3) * std::fabs(previous)) * (1 + 2 * eps))
            << "sample " << i;
        if (i == kPositiveHoldEnd) {
            EXPECT_NEAR(out, -limit, 8 * eps);
        }
        if (i == kNegativeHoldEnd) {
            EXPECT_NEAR(out, limit, 8 * eps);
        }
    }
}

// satLowpass held at L: satOut and headOut settle at tanh(2.5 L/1.3)/0.7, the 15 kHz low-pass
// passing 0 Hz unchanged; both 25 Hz high-passes decay to 0. L is a tenth of the constant c that
// the input stage would hold, so this is tanh(0.25 c/1.3)/0.7.
TEST(Saturation, ConstantSettles)
{
    // q lies near 1 and 1 is subtracted from it: the rounding is a few steps of 1, not of the
    // result. In 32-bit arithmetic the settled value also flickers by a step, which the
    // high-passes pass on at that size.
    const double tolerance = kSingle ? 1e-6 : 1e-14;
    const double lowCutTolerance = kSingle ? 1e-7 : 1e-9;
    for (Sample level : {Sample(0.01), Sample(0.5), Sample(-2)}) {
        SCOPED_TRACE(level);
        auto p = makeProbe();
        double peakLowCut = 0;
        for (int i = 0; i < 10000; ++i) {
            // With a silent input stage satLowpass[0] = a * satLowpass[1], the same every sample.
            p->satLowpass[1] = level / k::satLowpass.a;
            step(*p, 0);
            peakLowCut = std::max(peakLowCut, double(std::fabs(p->lowCut2[0])));
        }
        const double held = p->satLowpass[0];
        ASSERT_NEAR(held, level, 1e-6);
        const double settled = std::tanh(2.5 * held / 1.3) / 0.7;
        EXPECT_NEAR(p->satOut[0], settled, tolerance);
        EXPECT_NEAR(p->headOut[0], settled, tolerance);
        EXPECT_NEAR(p->lowCut1[0], 0, lowCutTolerance);
        EXPECT_NEAR(p->lowCut2[0], 0, lowCutTolerance);
        EXPECT_GT(peakLowCut, 0.1 * std::fabs(settled));  // the step did pass through first
    }
}

}  // namespace
