// The two delay lines, their two-tap reads and the output loop that subtracts a low-pass of its
// own last output.
#include "support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace {

using test::makeProbe;
using test::step;

using test::Sample;
using test::perRate;

// The output loop's 4500 Hz low-pass: pole and input gain.
const Sample kLoopPole = perRate(0.5345111359507916, 0.5014757155887233);
const Sample kLoopGain = perRate(0.2327444320246042, 0.24926214220563836);

// A deterministic test signal in [-0.5, 0.5).
std::vector<FAUSTFLOAT> noise(std::size_t n, std::uint32_t seed)
{
    std::vector<FAUSTFLOAT> v(n);
    for (FAUSTFLOAT& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = FAUSTFLOAT(double(seed >> 8) / 16777216.0 - 0.5);
    }
    return v;
}

unsigned at(int writeIndex, unsigned delay)
{
    return (unsigned(writeIndex) - delay) & 8191u;
}

TEST(TapRead, DelayIsClampedThenCutToWholeSamples)
{
    const Sample inf = std::numeric_limits<Sample>::infinity();
    struct Case {
        Sample delay;
        unsigned samples;
    };
    const Case cases[] = {
        {Sample(0.9), 0},      {Sample(14.4), 14},    {Sample(4095.999), 4095},
        {Sample(4096), 4096},  {Sample(4096.5), 4096}, {Sample(4096.99), 4096},
        {Sample(-3), 0},       {Sample(-0.0), 0},     {Sample(1e30), 4096},
        {Sample(-1e30), 0},    {inf, 4096},           {-inf, 0},
        {std::numeric_limits<Sample>::quiet_NaN(), 0},
    };
    for (const Case c : cases) EXPECT_EQ(magnora::tapDelay(c.delay), c.samples) << c.delay;

    // Positions wrap through the whole counter range on the low 13 bits.
    struct Position {
        int writeIndex;
        Sample delay;
        unsigned position;
    };
    const Position positions[] = {{0, Sample(14.4), 8178},    {5, Sample(0.9), 5},
                                  {INT_MAX, inf, 4095},        {INT_MIN, Sample(1), 8191},
                                  {-1, Sample(0), 8191},       {8191, Sample(4096), 4095}};
    for (const Position c : positions)
        EXPECT_EQ(magnora::linePosition(unsigned(c.writeIndex), magnora::tapDelay(c.delay)),
                  c.position)
            << c.writeIndex << " " << c.delay;
}

// Huge, infinite and NaN targets and runaway oscillators: every read stays inside the lines, the
// fades stay in [0, 1] and the output finite (the sanitized builds also check every conversion).
TEST(TapRead, ExtremeTargetsStayInsideTheLines)
{
    const FAUSTFLOAT inf = std::numeric_limits<FAUSTFLOAT>::infinity();
    const FAUSTFLOAT nan = std::numeric_limits<FAUSTFLOAT>::quiet_NaN();
    struct Case {
        FAUSTFLOAT depth, freq;
    };
    const Case cases[] = {{FAUSTFLOAT(1e30), 60}, {FAUSTFLOAT(-1e30), 60}, {inf, 60},
                          {-inf, 13},             {3, FAUSTFLOAT(1e6)},    {inf, nan}};
    const std::vector<FAUSTFLOAT> input = noise(12000, 3);
    for (const Case c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << ", frequency " << c.freq);
        auto p = makeProbe();
        p->setZone("ON", 1);
        p->setZone("flutterdepth", c.depth);
        p->setZone("flutterfreq", c.freq);
        p->setZone("wowdepth", c.depth);
        p->setZone("wowfreq", c.freq);
        for (std::size_t start = 0; start < input.size(); start += 600) {
            const std::vector<FAUSTFLOAT> part(input.begin() + long(start), input.begin() + long(start + 600));
            for (const FAUSTFLOAT y : test::run(*p, part, 600)) ASSERT_TRUE(std::isfinite(y));
            for (const Sample f : {p->flutterFade[0], p->wowFade[0]}) ASSERT_TRUE(f >= 0 && f <= 1);
        }
    }
}

// With both depths 0 the lines add no delay: the wow line receives eqOut + hissOut, the flutter
// line the same value, and the loop takes it in the same sample. eqOut and hissOut are seen on
// their own in two further instances: one without hiss, one with silent input (eqOut exactly 0).
TEST(Lines, DefaultDepthsAddNoDelay)
{
    auto both = makeProbe(), eqOnly = makeProbe(), hissOnly = makeProbe();
    for (test::Probe* p : {both.get(), eqOnly.get(), hissOnly.get()}) {
        p->setZone("ON", 1);
        p->setZone("tapetype", 1);
    }
    both->setZone("tapehiss", FAUSTFLOAT(0.6));
    hissOnly->setZone("tapehiss", FAUSTFLOAT(0.6));
    const std::vector<FAUSTFLOAT> input = noise(9000, 11);
    for (std::size_t i = 0; i < input.size(); ++i) {
        const int w = both->writeIndex;
        ASSERT_EQ(w, int(i));
        const unsigned pos = at(w, 0);
        step(*both, input[i]);
        step(*eqOnly, input[i]);
        step(*hissOnly, 0);
        const Sample written = both->wowLine[pos];
        ASSERT_EQ(test::bits(written), test::bits(Sample(eqOnly->wowLine[pos] + hissOnly->wowLine[pos])))
            << "sample " << i;
        ASSERT_EQ(both->flutterLine[pos], written) << "sample " << i;
        ASSERT_EQ(both->flutterOut[0], both->flutterLine[pos] - both->flutterFeedback[0]) << "sample " << i;
        for (const Sample v : {both->wowFade[0], both->wowTapA[0], both->wowTapB[0], both->flutterFade[0],
                               both->flutterTapA[0], both->flutterTapB[0]})
            ASSERT_EQ(v, 0);
    }
}

// Puts the flutter controller at rest on tap B with both taps at the target of "flutterdepth" 3
// at 0 Hz (twice the depth: 1440 samples, 1323 at 44100), so it keeps them, and fills the flutter
// line with the given pattern. For the first 1323 samples the flutter read then returns the
// pattern's entries, which no write has reached yet.
void readFromPrefilledLine(test::Probe& p, const std::function<Sample(unsigned)>& pattern)
{
    p.setZone("ON", 1);
    p.setZone("flutterdepth", 3);
    p.setZone("flutterfreq", 0);
    const Sample target = perRate(240, 220.5) * Sample(FAUSTFLOAT(3)) * Sample(2);
    p.flutterFade[0] = p.flutterFade[1] = 1;
    for (Sample* h : {p.flutterTapA, p.flutterTapB}) h[0] = h[1] = target;
    for (unsigned i = 0; i < 8192u; ++i) p.flutterLine[i] = pattern(i);
}

unsigned flutterReadPosition(const test::Probe& p)
{
    EXPECT_EQ(p.flutterFade[0], 1);
    EXPECT_EQ(p.flutterTapA[0], p.flutterTapB[0]);
    return at(p.writeIndex, magnora::tapDelay(p.flutterTapB[0]));
}

// A constant x reaching the loop: x on the first sample, x - g*x on the second, then x/2.
TEST(OutputLoop, ConstantInput)
{
    for (const Sample x : {Sample(0.3), Sample(-1.7), Sample(1e-3)}) {
        SCOPED_TRACE(x);
        auto p = makeProbe();
        readFromPrefilledLine(*p, [x](unsigned) { return x; });
        Sample feedback[2] = {0, 0}, out[3] = {0, 0, 0};
        for (int i = 0; i < 1300; ++i) {
            ASSERT_EQ(p->flutterLine[flutterReadPosition(*p)], x);
            step(*p);
            feedback[0] = kLoopPole * feedback[1] + kLoopGain * (out[1] + out[2]);
            out[0] = x - feedback[0];
            ASSERT_EQ(test::bits(p->flutterFeedback[0]), test::bits(feedback[0])) << "sample " << i;
            ASSERT_EQ(test::bits(p->flutterOut[0]), test::bits(out[0])) << "sample " << i;
            if (i == 0) {
                EXPECT_EQ(p->flutterOut[0], x);
            } else if (i == 1) {
                EXPECT_EQ(test::bits(p->flutterOut[0]), test::bits(Sample(x - kLoopGain * x)));
            }
            feedback[1] = feedback[0];
            out[2] = out[1];
            out[1] = out[0];
        }
        const double tolerance = std::fabs(double(x)) * (test::isSingleBuild ? 1e-6 : 1e-14);
        EXPECT_NEAR(double(p->flutterOut[0]), double(x) / 2, tolerance);
    }
}

// At half the sample rate the low-pass's zero cancels the loop: gain 1 once settled.
TEST(OutputLoop, PassesHalfTheSampleRateWithUnitGain)
{
    auto p = makeProbe();
    readFromPrefilledLine(*p, [](unsigned i) { return i % 2 ? Sample(-0.8) : Sample(0.8); });
    for (int i = 0; i < 1300; ++i) {
        const Sample read = p->flutterLine[flutterReadPosition(*p)];
        step(*p);
        if (i >= 300) {
            ASSERT_NEAR(double(p->flutterOut[0]), double(read), test::isSingleBuild ? 1e-5 : 1e-12)
                << "sample " << i;
        }
    }
}

// Both reads recomputed from the members after each sample, through cross-fades of both sets: the
// tap-A product, then the tap-B product, then their sum. The 32-bit build merges the flutter read
// with the loop's subtraction: ((1 - f)*A - feedback) + f*B.
TEST(OutputLoop, ReadsAndSubtractionKeepTheirGrouping)
{
    auto p = makeProbe();
    p->setZone("ON", 1);
    p->setZone("flutterdepth", FAUSTFLOAT(2.5));
    p->setZone("flutterfreq", FAUSTFLOAT(37));
    p->setZone("wowdepth", FAUSTFLOAT(0.03));
    p->setZone("wowfreq", FAUSTFLOAT(3.5));
    const std::vector<FAUSTFLOAT> input = noise(10000, 5);
    const Sample one = 1;
    int otherGroupingDiffers = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        step(*p, input[i]);
        const int w = int(unsigned(p->writeIndex) - 1u);
        const Sample wf = p->wowFade[0];
        const Sample wowRead = (one - wf) * p->wowLine[at(w, magnora::tapDelay(p->wowTapA[0]))]
                               + wf * p->wowLine[at(w, magnora::tapDelay(p->wowTapB[0]))];
        ASSERT_EQ(test::bits(p->flutterLine[at(w, 0)]), test::bits(wowRead)) << "sample " << i;

        const Sample f = p->flutterFade[0];
        const Sample a = p->flutterLine[at(w, magnora::tapDelay(p->flutterTapA[0]))];
        const Sample b = p->flutterLine[at(w, magnora::tapDelay(p->flutterTapB[0]))];
        const Sample fb = p->flutterFeedback[0];
        const Sample merged = ((one - f) * a - fb) + f * b;
        const Sample separate = ((one - f) * a + f * b) - fb;
        const Sample expected = test::isSingleBuild ? merged : separate;
        ASSERT_EQ(test::bits(p->flutterOut[0]), test::bits(expected)) << "sample " << i;
        otherGroupingDiffers += test::bits(merged) != test::bits(separate);
    }
    // The run does tell the two groupings apart.
    EXPECT_GT(otherGroupingDiffers, 0);
}

// A non-finite entry stays in its line until the write position comes back to it, 8192 samples
// later. A tap pointing at it makes the read non-finite even with weight 0, and the output loop
// then stays non-finite until the state is cleared.
TEST(Lines, NonFiniteEntryLastsUntilOverwrittenAndClearRecovers)
{
    auto p = makeProbe();
    p->setZone("ON", 1);
    p->setZone("wowdepth", FAUSTFLOAT(0.03));
    p->setZone("wowfreq", 0);
    const std::vector<FAUSTFLOAT> input = noise(30000, 9);
    std::size_t i = 0;
    for (; i < 6000; ++i) ASSERT_TRUE(std::isfinite(step(*p, input[i])));
    // At rest on tap B (14 samples back, 13 at 44100); tap A, with weight 0, is moved to 5 samples
    // back, so it meets the entry first. The controller keeps it there.
    ASSERT_EQ(p->wowFade[0], 1);
    ASSERT_EQ(p->wowStep[0], 0);
    p->wowTapA[0] = p->wowTapA[1] = 5;

    const unsigned poisoned = at(p->writeIndex, 0);
    ASSERT_TRUE(std::isfinite(step(*p, input[i++])));
    p->wowLine[poisoned] = std::numeric_limits<Sample>::infinity();
    const std::size_t written = i - 1;

    for (; i < written + 8192; ++i) {
        const FAUSTFLOAT y = step(*p, input[i]);
        ASSERT_EQ(std::isfinite(y), i < written + 5) << "sample " << i;
        ASSERT_TRUE(std::isinf(p->wowLine[poisoned])) << "sample " << i;
    }
    ASSERT_FALSE(std::isfinite(step(*p, input[i++])));
    EXPECT_TRUE(std::isfinite(p->wowLine[poisoned]));
    EXPECT_FALSE(std::isfinite(p->flutterOut[0]));

    p->instanceClear();
    for (; i < input.size(); ++i) ASSERT_TRUE(std::isfinite(step(*p, input[i]))) << "sample " << i;
}

// Many wraps of both lines with wow and flutter moving: block size changes nothing, and neither
// does a counter that passes from 2147483647 to -2147483648 on the way (the lines start empty, so
// only positions relative to the write position matter).
TEST(Lines, LongRunIsIndependentOfBlocksAndCounterWrap)
{
    const std::vector<FAUSTFLOAT> input = noise(100000, 21);
    auto configure = [](test::Probe& p) {
        p.setZone("ON", 1);
        p.setZone("tapehiss", FAUSTFLOAT(0.4));
        p.setZone("flutterdepth", FAUSTFLOAT(3));
        p.setZone("flutterfreq", FAUSTFLOAT(23));
        p.setZone("wowdepth", FAUSTFLOAT(0.03));
        p.setZone("wowfreq", FAUSTFLOAT(4));
    };
    auto single = makeProbe(), blocks = makeProbe(), wrapped = makeProbe();
    configure(*single);
    configure(*blocks);
    configure(*wrapped);
    wrapped->writeIndex = INT_MAX - 40000;

    const std::vector<FAUSTFLOAT> reference = test::run(*single, input, 1);
    for (const FAUSTFLOAT y : reference) ASSERT_TRUE(std::isfinite(y));
    EXPECT_EQ(single->writeIndex, 100000);

    const std::vector<FAUSTFLOAT> inBlocks = test::run(*blocks, input, 4096);
    const std::vector<FAUSTFLOAT> afterWrap = test::run(*wrapped, input, 4096);
    EXPECT_EQ(wrapped->writeIndex, INT_MIN + 59999);
    for (std::size_t i = 0; i < input.size(); ++i) {
        ASSERT_EQ(test::bits(inBlocks[i]), test::bits(reference[i])) << "sample " << i;
        ASSERT_EQ(test::bits(afterWrap[i]), test::bits(reference[i])) << "sample " << i;
    }
}

}  // namespace
