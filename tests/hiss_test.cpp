// Tape hiss: the 32-bit generator, the level smoother, the two bands and the speed-dependent
// shaper, checked against values worked out here from the stage's own constants.
#include "support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using test::makeProbe;

using test::Sample;
using test::perRate;

// A value of the stage's constant table for this build's design rate, in the build's precision.
// Runs one sample and returns the value the class wrote into the wow line. With silent input the
// selected chain's output is exactly 0, so this is the hiss output of the sample.
Sample stepAndReadLine(test::Probe& p, FAUSTFLOAT in = 0)
{
    const unsigned position = unsigned(p.writeIndex) & 8191u;
    FAUSTFLOAT out = 0;
    FAUSTFLOAT* ins = &in;
    FAUSTFLOAT* outs = &out;
    p.compute(1, &ins, &outs);
    return p.wowLine[position];
}

int nextNoise(int state)
{
    return int(std::uint32_t(1103515245u * std::uint32_t(state) + 12345u));
}

// The shaper's per-block values, formed with exactly the operations the class must use: five
// divisions and one squaring in 64-bit builds; the 32-bit build multiplies by the inverse tangent
// where the 64-bit builds divide by the tangent.
struct Shaper {
    Sample tan, invTan, norm, a2, a1;
};

Shaper shaperFor(FAUSTFLOAT speed)
{
    const Sample damping = Sample(1.414213562373095);
    const Sample one = 1;
    Shaper s{};
    s.tan = std::tan(perRate(0.4908738521234052, 0.5342844648962233) * (Sample(2) - Sample(speed)));
    s.invTan = one / s.tan;
    if constexpr (test::isSingleBuild) {
        s.norm = one / ((s.invTan + damping) * s.invTan + one);
        s.a2 = s.invTan * (s.invTan - damping) + one;
    } else {
        s.norm = one / ((damping + s.invTan) / s.tan + one);
        s.a2 = (s.invTan - damping) / s.tan + one;
    }
    const Sample square = s.tan * s.tan;
    s.a1 = Sample(2) * (one - one / square);
    return s;
}

// The whole hiss stage on the side, one sample at a time, with the literal constants of the
// build's design rate.
struct HissModel {
    Sample level[2]{}, noiseValue[2]{}, low[2]{}, high[2]{}, shaper[3]{};
    int noise = 0;

    Sample step(FAUSTFLOAT tapeHiss, const Shaper& s)
    {
        const Sample lowPole = perRate(0.9677990889307994, 0.9650006554609556);
        const Sample lowGain = perRate(7.497358853974238e-12, 8.148919920283881e-12);
        const Sample highPole = perRate(0.6681786379192989, 0.6433475105819562);
        const Sample highGain = perRate(3.8840310617725017e-10, 3.826216588139533e-10);
        const Sample mix = Sample(0.2);

        level[0] = Sample(3.159999999999652e-06) * Sample(tapeHiss) + Sample(0.9999) * level[1];
        noise = nextNoise(noise);
        noiseValue[0] = level[0] * Sample(noise);
        low[0] = lowPole * low[1] + lowGain * (noiseValue[0] + noiseValue[1]);
        high[0] = highPole * high[1] + highGain * (noiseValue[0] - noiseValue[1]);
        const Sample feedback = s.norm * (s.a2 * shaper[2] + s.a1 * shaper[1]);
        Sample out;
        if constexpr (test::isSingleBuild) {
            shaper[0] = (low[0] - feedback) + mix * high[0];
            out = s.norm * ((Sample(2) * shaper[1] + shaper[2]) + shaper[0]);
        } else {
            shaper[0] = (low[0] + mix * high[0]) - feedback;
            out = s.norm * (shaper[2] + (shaper[0] + Sample(2) * shaper[1]));
        }
        level[1] = level[0];
        noiseValue[1] = noiseValue[0];
        low[1] = low[0];
        high[1] = high[0];
        shaper[2] = shaper[1];
        shaper[1] = shaper[0];
        return out;
    }
};

TEST(HissGenerator, RunsItsSequenceWhileZeroLevelKeepsTheStageSilent)
{
    const std::vector<int> firstValues = {12345,     -740551042, -1492899873, -698016724,
                                          229283573, -1038148470, 1051550459, -853684456};
    for (const FAUSTFLOAT speed : {FAUSTFLOAT(0), FAUSTFLOAT(1)}) {
        SCOPED_TRACE(speed);
        auto p = makeProbe();
        p->setZone("ON", 1);
        p->setZone("speed", speed);
        int expected = 0;
        bool sawNegative = false;
        for (int i = 0; i < 3000; ++i) {
            const Sample written = stepAndReadLine(*p);
            expected = nextNoise(expected);
            if (i < int(firstValues.size())) {
                ASSERT_EQ(expected, firstValues[std::size_t(i)]);
            }
            ASSERT_EQ(p->noiseState[0], expected) << "sample " << i;
            sawNegative = sawNegative || p->noiseState[0] < 0;
            ASSERT_EQ(written, 0) << "sample " << i;
            for (int e = 0; e < 2; ++e) {
                ASSERT_EQ(p->hissLevel[e], 0);
                ASSERT_EQ(p->hissNoise[e], 0);
                ASSERT_EQ(p->hissLowpass[e], 0);
                ASSERT_EQ(p->hissHighpass[e], 0);
            }
            for (const Sample v : p->hissShaper) ASSERT_EQ(v, 0);
        }
        EXPECT_TRUE(sawNegative);
    }
}

// The step from any state wraps modulo 2^32 in unsigned arithmetic (a signed multiply would
// overflow here, which the sanitized build reports).
TEST(HissGenerator, WrapsModulo2To32FromAnyState)
{
    struct Case {
        int from, to;
    };
    const Case cases[] = {{-1, -1103502900}, {INT_MIN, -2147471303}, {INT_MAX, 1043980748}};
    for (const Case c : cases) {
        auto p = makeProbe();
        p->noiseState[0] = p->noiseState[1] = c.from;
        stepAndReadLine(*p);
        EXPECT_EQ(p->noiseState[0], c.to) << "from " << c.from;
        EXPECT_EQ(p->noiseState[1], c.to);
    }
}

TEST(Hiss, FirstSampleAfterClear)
{
    const Sample lowGain = perRate(7.497358853974238e-12, 8.148919920283881e-12);
    const Sample highGain = perRate(3.8840310617725017e-10, 3.826216588139533e-10);
    for (const FAUSTFLOAT t : {FAUSTFLOAT(1), FAUSTFLOAT(0.25), FAUSTFLOAT(0.7)}) {
        for (const FAUSTFLOAT speed : {FAUSTFLOAT(0), FAUSTFLOAT(1)}) {
            SCOPED_TRACE(testing::Message() << "tapehiss " << t << ", speed " << speed);
            auto p = makeProbe();
            p->setZone("ON", 1);
            p->setZone("tapehiss", t);
            p->setZone("speed", speed);
            const Sample hissOut = stepAndReadLine(*p);

            const Sample level = Sample(3.159999999999652e-06) * Sample(t);
            const Sample noise = level * Sample(12345);
            const Sample low = lowGain * noise;
            const Sample high = highGain * noise;
            const Sample shaper = low + Sample(0.2) * high;
            EXPECT_EQ(test::bits(p->hissLevel[0]), test::bits(level));
            EXPECT_EQ(test::bits(p->hissNoise[0]), test::bits(noise));
            EXPECT_EQ(test::bits(p->hissLowpass[0]), test::bits(low));
            EXPECT_EQ(test::bits(p->hissHighpass[0]), test::bits(high));
            EXPECT_EQ(test::bits(p->hissShaper[0]), test::bits(shaper));
            EXPECT_EQ(test::bits(hissOut), test::bits(shaperFor(speed).norm * shaper));
            EXPECT_NE(hissOut, 0);
        }
    }
}

// The stage sample by sample against the side model, through level changes and a "speed" that
// changes at block boundaries (the shaper's state carries over, its coefficients jump).
TEST(Hiss, ReproducesTheStageBitForBit)
{
    struct Block {
        int samples;
        FAUSTFLOAT tapeHiss, speed;
    };
    const Block blocks[] = {{1500, 1, 0}, {700, 1, FAUSTFLOAT(0.5)}, {700, FAUSTFLOAT(0.3), 1},
                            {600, FAUSTFLOAT(0.3), FAUSTFLOAT(0.999)}};
    auto p = makeProbe();
    p->setZone("ON", 1);
    HissModel model;
    int i = 0;
    for (const Block& b : blocks) {
        p->setZone("tapehiss", b.tapeHiss);
        p->setZone("speed", b.speed);
        const Shaper s = shaperFor(b.speed);
        for (int n = 0; n < b.samples; ++n, ++i) {
            const Sample hissOut = stepAndReadLine(*p);
            const Sample expected = model.step(b.tapeHiss, s);
            ASSERT_EQ(test::bits(p->hissShaper[0]), test::bits(model.shaper[0])) << "sample " << i;
            ASSERT_EQ(test::bits(hissOut), test::bits(expected)) << "sample " << i;
        }
    }
}

// "speed" between 0 and 1 moves the hiss corner (0.5 gives 11250 Hz) but selects like 0.
TEST(Hiss, IntermediateSpeedMovesTheCornerButSelectsLikeZero)
{
    auto hissRun = [](FAUSTFLOAT speed) {
        auto p = makeProbe();
        p->setZone("ON", 1);
        p->setZone("tapehiss", 1);
        p->setZone("speed", speed);
        std::vector<Sample> v;
        for (int i = 0; i < 200; ++i) v.push_back(stepAndReadLine(*p));
        return v;
    };
    const std::vector<Sample> half = hissRun(FAUSTFLOAT(0.5));
    EXPECT_NE(half, hissRun(0));
    EXPECT_NE(half, hissRun(1));

    // Without hiss the wow line carries the selected chain alone.
    auto chainRun = [](FAUSTFLOAT speed) {
        auto p = makeProbe();
        p->setZone("ON", 1);
        p->setZone("speed", speed);
        std::vector<Sample> v;
        std::uint32_t r = 1;
        for (int i = 0; i < 2000; ++i) {
            r = r * 1664525u + 1013904223u;
            v.push_back(stepAndReadLine(*p, FAUSTFLOAT(double(r >> 8) / 16777216.0 - 0.5)));
        }
        return v;
    };
    const std::vector<Sample> chain = chainRun(FAUSTFLOAT(0.5));
    EXPECT_EQ(chain, chainRun(0));
    EXPECT_NE(chain, chainRun(1));
}

// The shaper is a Butterworth low-pass at 7500*(2 - speed) Hz: gain 1 at 0 Hz and 1/sqrt 2 at the
// corner. At speed 0 its b0 is that of the 15 kHz section of the first tape chain.
TEST(Hiss, ShaperCoefficientsDescribeTheSpeedCorner)
{
    const double tolerance = test::isSingleBuild ? 2e-6 : 1e-12;
    const Shaper fast = shaperFor(0);
    EXPECT_NEAR(double(fast.norm), test::is48000 ? 0.41816334576189884 : 0.48116199312166696,
                test::isSingleBuild ? 2e-7 : 4e-16);
    EXPECT_GT(fast.a1, 0);
    EXPECT_LT(shaperFor(1).a1, 0);

    for (const FAUSTFLOAT speed : {FAUSTFLOAT(0), FAUSTFLOAT(0.5), FAUSTFLOAT(1)}) {
        SCOPED_TRACE(speed);
        const Shaper s = shaperFor(speed);
        const double b0 = double(s.norm);
        const double a1 = b0 * double(s.a1);
        const double a2 = b0 * double(s.a2);
        auto gain = [&](double hz) {
            const std::complex<double> z1 =
                std::polar(1.0, -2.0 * 3.141592653589793 * hz / magnora::designRate);
            return std::abs(b0 * (1.0 + z1) * (1.0 + z1) / (1.0 + a1 * z1 + a2 * z1 * z1));
        };
        EXPECT_NEAR(gain(0), 1.0, tolerance);
        EXPECT_NEAR(gain(7500.0 * (2.0 - double(speed))), std::sqrt(0.5), tolerance);
    }
}

}  // namespace
