// Wow and flutter: the coupled oscillators, the delay targets and the cross-fade controllers,
// observed through the class's histories one sample at a time.
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using test::makeProbe;
using test::step;

using test::Sample;
using test::perRate;

const Sample kOmegaPerHz = perRate(0.0001308996938995747, 0.00014247585730565955);
const Sample kDepthUnit = perRate(240, 220.5);
const Sample kFadeStep = perRate(0.00020833333333333335, 0.00022675736961451248);

// Samples from the start of one cross-fade to the start of the next, with a moving target: the
// ramp plus one arrived sample. The 32-bit sum of the steps stays just below 1 after the 64-bit
// ramp length, so its ramp takes one sample more.
const int kRamp = test::is48000 ? 4800 : (test::isSingleBuild ? 4411 : 4410);
const int kPeriod = kRamp + 1;

// One modulation set of the probe, by reference to its histories.
struct Set {
    Sample (&sin)[2];
    Sample (&cos)[2];
    Sample (&cosCopy)[2];
    Sample (&step)[2];
    Sample (&fade)[2];
    Sample (&tapA)[2];
    Sample (&tapB)[2];
};

Set flutter(test::Probe& p)
{
    return {p.flutterSin, p.flutterCos, p.flutterCosCopy, p.flutterStep,
            p.flutterFade, p.flutterTapA, p.flutterTapB};
}

Set wow(test::Probe& p)
{
    return {p.wowSin, p.wowCos, p.wowCosCopy, p.wowStep, p.wowFade, p.wowTapA, p.wowTapB};
}

// The set's state after a sample, with the invariants the controller keeps whatever the zones.
struct Snapshot {
    Sample sin, cos, step, fade, tapA, tapB;
};

Snapshot observe(const Set& s)
{
    EXPECT_EQ(test::bits(s.cos[0]), test::bits(s.cosCopy[0]));
    EXPECT_TRUE(s.fade[0] >= 0 && s.fade[0] <= 1) << s.fade[0];
    EXPECT_TRUE(test::bits(s.step[0]) == test::bits(Sample(0)) ||
                test::bits(s.step[0]) == test::bits(kFadeStep) ||
                test::bits(s.step[0]) == test::bits(Sample(-kFadeStep)))
        << s.step[0];
    return {s.sin[0], s.cos[0], s.step[0], s.fade[0], s.tapA[0], s.tapB[0]};
}

// Samples on which a cross-fade starts: the step leaves 0.
std::vector<int> starts(const std::vector<Snapshot>& run)
{
    std::vector<int> found;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const Sample previous = i == 0 ? Sample(0) : run[i - 1].step;
        if (previous == 0 && run[i].step != 0) found.push_back(int(i));
    }
    return found;
}

struct Runs {
    std::vector<Snapshot> flutter, wow;
};

// Runs silent samples one at a time, recording both sets.
void record(test::Probe& p, int samples, Runs& runs)
{
    for (int i = 0; i < samples; ++i) {
        step(p);
        runs.flutter.push_back(observe(flutter(p)));
        runs.wow.push_back(observe(wow(p)));
    }
}

TEST(Oscillator, StartsAtCosineOneAndFollowsItsRecurrence)
{
    for (const FAUSTFLOAT hz : {FAUSTFLOAT(4), FAUSTFLOAT(17.3), FAUSTFLOAT(60), FAUSTFLOAT(-2.5)}) {
        SCOPED_TRACE(hz);
        auto p = makeProbe();
        p->setZone("flutterfreq", hz);
        p->setZone("wowfreq", hz);
        const Sample w = kOmegaPerHz * Sample(hz);
        step(*p);
        for (const Set& s : {flutter(*p), wow(*p)}) {
            EXPECT_EQ(s.sin[0], 0);
            EXPECT_EQ(test::bits(s.cos[0]), test::bits(Sample(1)));
            EXPECT_EQ(test::bits(s.cosCopy[0]), test::bits(Sample(1)));
        }
        step(*p);
        for (const Set& s : {flutter(*p), wow(*p)}) {
            EXPECT_EQ(test::bits(s.sin[0]), test::bits(Sample(-w)));
            EXPECT_EQ(test::bits(s.cos[0]), test::bits(Sample(Sample(1) - w * w)));
        }
        // Later samples, from the previous states with the build's grouping.
        for (int i = 2; i < 3000; ++i) {
            const Sample s1 = p->flutterSin[1], c1 = p->flutterCos[1];
            step(*p);
            Sample s0, c0;
            if constexpr (test::isSingleBuild) {
                s0 = s1 - w * c1;
                c0 = (w * s0 + Sample(0)) + c1;
            } else {
                s0 = s1 + w * (Sample(0) - c1);
                c0 = w * s0 + (Sample(0) + c1);
            }
            ASSERT_EQ(test::bits(p->flutterSin[0]), test::bits(s0)) << "sample " << i;
            ASSERT_EQ(test::bits(p->flutterCos[0]), test::bits(c0)) << "sample " << i;
            ASSERT_EQ(test::bits(p->wowSin[0]), test::bits(s0)) << "sample " << i;
            ASSERT_EQ(test::bits(p->wowCos[0]), test::bits(c0)) << "sample " << i;
        }
    }
}

// s^2 + c^2 - w*s*c is the recurrence's invariant: it stays at its starting value 1.
TEST(Oscillator, KeepsItsInvariantOverALongRun)
{
    auto p = makeProbe();
    p->setZone("flutterfreq", 60);
    p->setZone("wowfreq", 4);
    const double tolerance = test::isSingleBuild ? 5e-4 : 1e-12;
    std::vector<FAUSTFLOAT> silence(1000, 0);
    for (int block = 0; block < 200; ++block) {
        test::run(*p, silence, 1000);
        for (const auto& [set, hz] : {std::pair{flutter(*p), 60.0}, std::pair{wow(*p), 4.0}}) {
            const double w = double(kOmegaPerHz * Sample(hz));
            const double s = set.sin[0], c = set.cos[0];
            ASSERT_NEAR(s * s + c * c - w * s * c, 1.0, tolerance) << "after block " << block;
        }
    }
}

// "flutterdepth" 3 at 60 Hz: the target moves on every sample, so cross-fades follow each other
// at the shortest spacing, alternating toward B and toward A.
TEST(CrossFade, ScheduleWithAMovingTarget)
{
    auto p = makeProbe();
    p->setZone("flutterdepth", 3);
    p->setZone("flutterfreq", 60);
    Runs runs;
    record(*p, 4 * kPeriod, runs);
    const std::vector<Snapshot>& f = runs.flutter;

    const Sample first = test::is48000 ? 1440 : 1323;
    EXPECT_EQ(f[0].tapB, first);
    EXPECT_EQ(f[0].tapA, 0);
    EXPECT_EQ(test::bits(f[0].step), test::bits(kFadeStep));
    EXPECT_EQ(test::bits(f[0].fade), test::bits(kFadeStep));

    EXPECT_EQ(starts(f), (std::vector<int>{0, kPeriod, 2 * kPeriod, 3 * kPeriod}));
    EXPECT_EQ(f[std::size_t(kPeriod)].step, -kFadeStep);
    EXPECT_EQ(f[std::size_t(2 * kPeriod)].step, kFadeStep);

    // The first ramp reaches 1 on its last sample; the arrived sample follows.
    EXPECT_LT(f[std::size_t(kRamp - 2)].fade, 1);
    EXPECT_EQ(f[std::size_t(kRamp - 1)].fade, 1);
    EXPECT_EQ(f[std::size_t(kRamp)].step, 0);
    EXPECT_EQ(f[std::size_t(kRamp)].fade, 1);
    EXPECT_EQ(f[std::size_t(kPeriod + kRamp - 1)].fade, 0);

    for (int start = 0; start < 3 * kPeriod; start += kPeriod) {
        // The target moves on every sample of a ramp, and no tap follows it.
        for (int i = start + 1; i < start + kRamp; ++i) {
            ASSERT_EQ(f[std::size_t(i)].tapA, f[std::size_t(start)].tapA) << "sample " << i;
            ASSERT_EQ(f[std::size_t(i)].tapB, f[std::size_t(start)].tapB) << "sample " << i;
        }
        // On the arrived sample the tap that has lost all weight takes that sample's target.
        const Snapshot& arrived = f[std::size_t(start + kRamp)];
        const Sample one = 1;
        const Sample half = Sample(0.5) * (one + arrived.cos);
        const Sample target = kDepthUnit * Sample(FAUSTFLOAT(3)) * (one + (Sample(0) < half ? half : Sample(0)));
        const Snapshot& before = f[std::size_t(start + kRamp - 1)];
        const bool towardB = arrived.fade == 1;
        EXPECT_EQ(towardB ? arrived.tapA : arrived.tapB, target) << "arrival after " << start;
        EXPECT_NE(towardB ? arrived.tapA : arrived.tapB, towardB ? before.tapA : before.tapB);
    }

    // The wow set, at depth 0, never moves.
    for (const Snapshot& w : runs.wow) {
        ASSERT_EQ(w.step, 0);
        ASSERT_EQ(w.fade, 0);
        ASSERT_EQ(w.tapA, 0);
        ASSERT_EQ(w.tapB, 0);
    }
}

// A fixed target: one cross-fade to it, then wowRead returns the entry written 14 samples earlier
// (13 at 44100), the delay cut to whole samples.
TEST(CrossFade, FixedWowTargetFadesOnceAndReadsWholeSamplesBack)
{
    auto p = makeProbe();
    p->setZone("wowdepth", FAUSTFLOAT(0.03));
    p->setZone("wowfreq", 0);
    const Sample target = kDepthUnit * Sample(FAUSTFLOAT(0.03)) * Sample(2);
    const int back = test::is48000 ? 14 : 13;
    EXPECT_NEAR(double(target), test::is48000 ? 14.4 : 13.23, 1e-5);
    EXPECT_EQ(magnora::tapDelay(target), unsigned(back));

    std::uint32_t r = 7;
    std::vector<Snapshot> w;
    for (int i = 0; i < kPeriod + 2000; ++i) {
        const unsigned position = unsigned(p->writeIndex) & 8191u;
        r = r * 1664525u + 1013904223u;
        step(*p, FAUSTFLOAT(double(r >> 8) / 16777216.0 - 0.5));
        w.push_back(observe(wow(*p)));
        EXPECT_EQ(test::bits(p->wowCos[0]), test::bits(Sample(1)));
        if (i > kRamp) {
            // The read is (1 - 1)*tap A + 1*tap B; tap A reads this sample's entry.
            ASSERT_EQ(p->flutterLine[position], p->wowLine[(position - unsigned(back)) & 8191u])
                << "sample " << i;
        }
    }
    EXPECT_EQ(starts(w), std::vector<int>{0});
    EXPECT_EQ(test::bits(w.back().tapB), test::bits(target));
    EXPECT_EQ(w.back().tapA, 0);
    EXPECT_EQ(w.back().fade, 1);
}

// A depth set to 0 while the controller rests on B: one cross-fade back to A, whose tap takes 0,
// and then it rests there for good, although tap B still holds the old target.
TEST(CrossFade, DepthSetToZeroFadesBackOnceThenRests)
{
    auto p = makeProbe();
    p->setZone("wowdepth", FAUSTFLOAT(0.03));
    p->setZone("wowfreq", 0);
    Runs runs;
    record(*p, kPeriod + 10, runs);
    const Sample target = runs.wow.back().tapB;
    EXPECT_EQ(runs.wow.back().fade, 1);
    p->setZone("wowdepth", 0);
    record(*p, 3 * kPeriod, runs);
    EXPECT_EQ(starts(runs.wow), (std::vector<int>{0, kPeriod + 10}));
    EXPECT_EQ(runs.wow.back().fade, 0);
    EXPECT_EQ(runs.wow.back().tapA, 0);
    EXPECT_EQ(test::bits(runs.wow.back().tapB), test::bits(target));
}

// The cosine state does not depend on the sign of the frequency; the sine state changes sign.
TEST(CrossFade, NegativeFrequencyGivesTheSameTargets)
{
    auto runWith = [](FAUSTFLOAT sign) {
        auto p = makeProbe();
        p->setZone("ON", 1);
        p->setZone("flutterdepth", FAUSTFLOAT(2.2));
        p->setZone("flutterfreq", 10 * sign);
        p->setZone("wowdepth", FAUSTFLOAT(0.025));
        p->setZone("wowfreq", 3 * sign);
        Runs runs;
        record(*p, 2 * kPeriod + 100, runs);
        return runs;
    };
    const Runs plus = runWith(1), minus = runWith(-1);
    for (const auto& [a, b] : {std::pair{&plus.flutter, &minus.flutter}, std::pair{&plus.wow, &minus.wow}}) {
        for (std::size_t i = 0; i < a->size(); ++i) {
            const Snapshot& x = (*a)[i];
            const Snapshot& y = (*b)[i];
            ASSERT_EQ(x.sin, -y.sin) << "sample " << i;
            ASSERT_EQ(test::bits(x.cos), test::bits(y.cos)) << "sample " << i;
            ASSERT_EQ(test::bits(x.step), test::bits(y.step)) << "sample " << i;
            ASSERT_EQ(test::bits(x.fade), test::bits(y.fade)) << "sample " << i;
            ASSERT_EQ(test::bits(x.tapA), test::bits(y.tapA)) << "sample " << i;
            ASSERT_EQ(test::bits(x.tapB), test::bits(y.tapB)) << "sample " << i;
        }
        EXPECT_EQ(starts(*a).size(), 3u);
    }
}

// A NaN depth makes the target NaN. The 64-bit builds find it different from every tap and keep
// starting cross-fades, each tap taking the NaN in turn; the 32-bit build's ordered comparisons
// find it equal, so once the cross-fade under way has arrived none starts again.
TEST(CrossFade, NanDepth)
{
    const FAUSTFLOAT nan = std::numeric_limits<FAUSTFLOAT>::quiet_NaN();
    auto p = makeProbe();
    p->setZone("ON", 1);
    p->setZone("flutterdepth", 3);
    p->setZone("flutterfreq", 60);
    p->setZone("wowdepth", FAUSTFLOAT(0.03));
    p->setZone("wowfreq", 2);
    Runs runs;
    record(*p, 100, runs);
    p->setZone("flutterdepth", nan);
    p->setZone("wowdepth", nan);
    std::vector<FAUSTFLOAT> outputs;
    for (int i = 100; i < 4 * kPeriod; ++i) {
        outputs.push_back(step(*p, FAUSTFLOAT(0.25)));
        runs.flutter.push_back(observe(flutter(*p)));
        runs.wow.push_back(observe(wow(*p)));
    }
    for (const std::vector<Snapshot>* set : {&runs.flutter, &runs.wow}) {
        const Snapshot& last = set->back();
        if constexpr (test::isSingleBuild) {
            EXPECT_EQ(starts(*set), std::vector<int>{0});
            EXPECT_EQ(last.fade, 1);
            EXPECT_EQ(last.tapA, 0);
            EXPECT_FALSE(std::isnan(last.tapB));
        } else {
            EXPECT_EQ(starts(*set), (std::vector<int>{0, kPeriod, 2 * kPeriod, 3 * kPeriod}));
            EXPECT_TRUE(std::isnan(last.tapA));
            EXPECT_TRUE(std::isnan(last.tapB));
        }
        for (const Snapshot& s : *set) {
            ASSERT_FALSE(std::isnan(s.fade));
            ASSERT_FALSE(std::isnan(s.step));
        }
    }
    // A NaN delay reads at 0: the signal stays finite.
    for (const FAUSTFLOAT y : outputs) ASSERT_TRUE(std::isfinite(y));
}

// A NaN frequency turns both oscillator states into NaN for good; the target's max(0, .) takes
// the NaN as 0, so the target is the depth itself and the controller settles on it.
TEST(CrossFade, NanFrequencySettlesOnTheDepth)
{
    const FAUSTFLOAT nan = std::numeric_limits<FAUSTFLOAT>::quiet_NaN();
    auto p = makeProbe();
    p->setZone("flutterdepth", 3);
    p->setZone("flutterfreq", nan);
    p->setZone("wowdepth", FAUSTFLOAT(0.03));
    p->setZone("wowfreq", nan);
    Runs runs;
    record(*p, 3 * kPeriod, runs);
    const Sample depth[] = {kDepthUnit * Sample(FAUSTFLOAT(3)), kDepthUnit * Sample(FAUSTFLOAT(0.03))};
    int which = 0;
    for (const std::vector<Snapshot>* set : {&runs.flutter, &runs.wow}) {
        EXPECT_EQ(starts(*set), std::vector<int>{0});
        for (const Snapshot& s : *set) {
            ASSERT_TRUE(std::isnan(s.sin));
            ASSERT_TRUE(std::isnan(s.cos));
        }
        EXPECT_EQ(test::bits(set->back().tapB), test::bits(depth[which]));
        EXPECT_EQ(set->back().tapA, 0);
        EXPECT_EQ(set->back().fade, 1);
        ++which;
    }
}

}  // namespace
