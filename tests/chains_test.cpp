// The four tape equalisation chains and the choice among them: every member and output bit for
// bit against the chains written out step by step, their first values, settled values and gains,
// and which chain "tapetype" and "speed" take, block by block.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

using test::makeProbe;
using test::shift;
using test::noteFirstDifference;

using test::Sample;
namespace k = magnora::k;

constexpr bool kSingle = test::isSingleBuild;
enum Chain { A, B, C, D };

static_assert(k::eqALowpass1.a < 0, "chain A's first-order pole is held as its magnitude");
static_assert(k::eqALowpass2.a1 > 0 && k::eqBLowpass2.a1 > 0, "15 and 12.5 kHz sections subtract both terms");
static_assert(k::eqCLowpassA.a1 > 0 && k::eqCLowpassB.a1 > 0, "15 kHz sections subtract both terms");
static_assert(k::eqDLowpassA.a1 < 0 && k::eqDLowpassB.a1 < 0, "10 kHz sections add n = -a1");


// The four chains written out from their definitions, every sum with its grouping (and the 32-bit
// build's regrouped steps), fed with lowCut1[0] and lowCut2[0]. The histories use the class's
// layout so that they compare entry by entry; out[] holds this sample's four chain outputs.
struct ChainModel {
    Sample lowCut1Prev = 0, lowCut2Prev = 0;
    Sample eqABump[3]{}, eqABumpOut[2]{}, eqALowpass1[2]{}, eqALowpass2[3]{};
    Sample eqBLowpass1[2]{}, eqBLowpass2[3]{};
    Sample eqCLowCut[2]{}, eqCBump[3]{}, eqCFeedback[2]{}, eqCLoop[3]{}, eqCLowpassA[3]{}, eqCLowpassB[3]{};
    Sample eqDBump[3]{}, eqDFeedback[2]{}, eqDLoop[3]{}, eqDLowpassA[3]{}, eqDLowpassB[3]{};
    Sample out[4]{};

    void step(Sample lowCut1, Sample lowCut2)
    {
        const Sample x = lowCut2;
        const Sample x1 = lowCut2Prev;

        // Chain A.
        {
            const auto& pk = k::eqABump;
            const Sample P = pk.m * eqABump[1];
            if constexpr (kSingle) {
                eqABump[0] = (P - pk.a2 * eqABump[2]) + x;
                eqABumpOut[0] = (pk.b2 * eqABump[2] - P) + pk.b0 * eqABump[0];
            } else {
                eqABump[0] = (x + P) - pk.a2 * eqABump[2];
                eqABumpOut[0] = (pk.b0 * eqABump[0] + pk.b2 * eqABump[2]) - P;
            }
            const Sample r = -k::eqALowpass1.a;
            eqALowpass1[0] = k::eqALowpass1.b * (eqABumpOut[0] + eqABumpOut[1]) - r * eqALowpass1[1];
            const auto& s = k::eqALowpass2;
            eqALowpass2[0] = eqALowpass1[0] - (s.a1 * eqALowpass2[1] + s.a2 * eqALowpass2[2]);
            out[A] = s.b1 * eqALowpass2[1] + s.b0 * (eqALowpass2[0] + eqALowpass2[2]);
        }

        // Chain B.
        {
            eqBLowpass1[0] = k::eqBLowpass1.a * eqBLowpass1[1] + k::eqBLowpass1.b * (x + x1);
            const auto& s = k::eqBLowpass2;
            eqBLowpass2[0] = eqBLowpass1[0] - (s.a1 * eqBLowpass2[1] + s.a2 * eqBLowpass2[2]);
            out[B] = s.b1 * eqBLowpass2[1] + s.b0 * (eqBLowpass2[0] + eqBLowpass2[2]);
        }

        const auto& pk = k::loopBump;
        const auto& fb = k::loopFeedback;

        // Chain C.
        {
            eqCLowCut[0] = k::eqCLowCut.a * eqCLowCut[1] + k::eqCLowCut.b * (lowCut1 - lowCut1Prev);
            const Sample t = pk.m * eqCBump[1];
            if constexpr (kSingle) {
                eqCBump[0] = (t - pk.a2 * eqCBump[2]) + eqCLowCut[0];
            } else {
                eqCBump[0] = (eqCLowCut[0] + t) - pk.a2 * eqCBump[2];
            }
            eqCFeedback[0] = fb.a * eqCFeedback[1] + fb.b * (eqCLoop[1] + eqCLoop[2]);
            eqCLoop[0] = (pk.b0 * eqCBump[0] + pk.b2 * eqCBump[2]) - (eqCFeedback[0] + t);
            const auto& sa = k::eqCLowpassA;
            const auto& sb = k::eqCLowpassB;
            eqCLowpassA[0] = eqCLoop[0] - (sa.a1 * eqCLowpassA[1] + sa.a2 * eqCLowpassA[2]);
            eqCLowpassB[0] = (sa.b1 * eqCLowpassA[1] + sa.b0 * (eqCLowpassA[0] + eqCLowpassA[2]))
                             - (sb.a1 * eqCLowpassB[1] + sb.a2 * eqCLowpassB[2]);
            out[C] = sb.b1 * eqCLowpassB[1] + sb.b0 * (eqCLowpassB[0] + eqCLowpassB[2]);
        }

        // Chain D.
        {
            const Sample u = pk.m * eqDBump[1];
            if constexpr (kSingle) {
                eqDBump[0] = (u - pk.a2 * eqDBump[2]) + x;
            } else {
                eqDBump[0] = (x + u) - pk.a2 * eqDBump[2];
            }
            eqDFeedback[0] = fb.a * eqDFeedback[1] + fb.b * (eqDLoop[1] + eqDLoop[2]);
            eqDLoop[0] = (pk.b0 * eqDBump[0] + pk.b2 * eqDBump[2]) - (eqDFeedback[0] + u);
            const auto& sa = k::eqDLowpassA;
            const auto& sb = k::eqDLowpassB;
            const Sample na = -sa.a1;
            const Sample nb = -sb.a1;
            if constexpr (kSingle) {
                eqDLowpassA[0] = eqDLoop[0] + (na * eqDLowpassA[1] - sa.a2 * eqDLowpassA[2]);
                eqDLowpassB[0] = (sa.b0 * (eqDLowpassA[0] + eqDLowpassA[2]) - sb.a2 * eqDLowpassB[2])
                                 + (sa.b1 * eqDLowpassA[1] + nb * eqDLowpassB[1]);
            } else {
                eqDLowpassA[0] = (eqDLoop[0] + na * eqDLowpassA[1]) - sa.a2 * eqDLowpassA[2];
                eqDLowpassB[0] = ((sa.b1 * eqDLowpassA[1] + sa.b0 * (eqDLowpassA[0] + eqDLowpassA[2]))
                                  + nb * eqDLowpassB[1])
                                 - sb.a2 * eqDLowpassB[2];
            }
            out[D] = sb.b1 * eqDLowpassB[1] + sb.b0 * (eqDLowpassB[0] + eqDLowpassB[2]);
        }

        lowCut1Prev = lowCut1;
        lowCut2Prev = lowCut2;
        shift(eqABump), shift(eqABumpOut), shift(eqALowpass1), shift(eqALowpass2);
        shift(eqBLowpass1), shift(eqBLowpass2);
        shift(eqCLowCut), shift(eqCBump), shift(eqCFeedback), shift(eqCLoop);
        shift(eqCLowpassA), shift(eqCLowpassB);
        shift(eqDBump), shift(eqDFeedback), shift(eqDLoop);
        shift(eqDLowpassA), shift(eqDLowpassB);
    }
};

std::string firstDifference(const test::Probe& p, const ChainModel& m)
{
    std::string first;
    noteFirstDifference("eqABump", p.eqABump, m.eqABump, first);
    noteFirstDifference("eqABumpOut", p.eqABumpOut, m.eqABumpOut, first);
    noteFirstDifference("eqALowpass1", p.eqALowpass1, m.eqALowpass1, first);
    noteFirstDifference("eqALowpass2", p.eqALowpass2, m.eqALowpass2, first);
    noteFirstDifference("eqBLowpass1", p.eqBLowpass1, m.eqBLowpass1, first);
    noteFirstDifference("eqBLowpass2", p.eqBLowpass2, m.eqBLowpass2, first);
    noteFirstDifference("eqCLowCut", p.eqCLowCut, m.eqCLowCut, first);
    noteFirstDifference("eqCBump", p.eqCBump, m.eqCBump, first);
    noteFirstDifference("eqCFeedback", p.eqCFeedback, m.eqCFeedback, first);
    noteFirstDifference("eqCLoop", p.eqCLoop, m.eqCLoop, first);
    noteFirstDifference("eqCLowpassA", p.eqCLowpassA, m.eqCLowpassA, first);
    noteFirstDifference("eqCLowpassB", p.eqCLowpassB, m.eqCLowpassB, first);
    noteFirstDifference("eqDBump", p.eqDBump, m.eqDBump, first);
    noteFirstDifference("eqDFeedback", p.eqDFeedback, m.eqDFeedback, first);
    noteFirstDifference("eqDLoop", p.eqDLoop, m.eqDLoop, first);
    noteFirstDifference("eqDLowpassA", p.eqDLowpassA, m.eqDLowpassA, first);
    noteFirstDifference("eqDLowpassB", p.eqDLowpassB, m.eqDLowpassB, first);
    return first;
}

void select(test::Probe& p, FAUSTFLOAT tapetype, FAUSTFLOAT speed)
{
    p.setZone("tapetype", tapetype);
    p.setZone("speed", speed);
}

// Program material for the chains: a low tone, a high tone and noise, at the default drive.
std::vector<FAUSTFLOAT> programInput(std::size_t n)
{
    std::vector<FAUSTFLOAT> x(n);
    std::uint32_t state = 987654321u;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = double(state) / 2147483648.0 - 1.0;
        x[i] = FAUSTFLOAT(0.4 * std::sin(0.006 * double(i)) + 0.2 * std::sin(1.4 * double(i)) + 0.3 * noise);
    }
    return x;
}

// With "tapehiss" at 0 the hiss is exactly 0, so the wow line holds the taken chain output.
Sample lastTapeSample(const test::Probe& p)
{
    return p.wowLine[(unsigned(p.writeIndex) - 1u) & magnora::lineMask];
}

struct Tracked {
    std::vector<Sample> eqOut;                 // the taken output, from the wow line
    std::array<std::vector<Sample>, 4> chain;  // the model's four outputs
    std::string firstDifference;               // first member where the class leaves the model
};

// Runs the class one sample per block, choosing the zones before each block, and the model on
// the class's own lowCut1 and lowCut2.
template <class Zones>
Tracked runTracked(std::size_t n, Zones zones)
{
    auto p = makeProbe();
    ChainModel m;
    Tracked t;
    const std::vector<FAUSTFLOAT> input = programInput(n);
    for (std::size_t i = 0; i < n; ++i) {
        zones(*p, i);
        FAUSTFLOAT* in = const_cast<FAUSTFLOAT*>(&input[i]);
        FAUSTFLOAT out;
        FAUSTFLOAT* o = &out;
        p->compute(1, &in, &o);
        m.step(p->lowCut1[0], p->lowCut2[0]);
        if (t.firstDifference.empty()) {
            const std::string d = firstDifference(*p, m);
            if (!d.empty()) t.firstDifference = d + " at sample " + std::to_string(i);
        }
        t.eqOut.push_back(lastTapeSample(*p));
        for (int c = 0; c < 4; ++c) t.chain[c].push_back(m.out[c]);
    }
    return t;
}

TEST(Chains, SilenceLeavesEveryMemberAtZero)
{
    for (FAUSTFLOAT drive : {FAUSTFLOAT(0.5), FAUSTFLOAT(1)}) {
        for (int chain = 0; chain < 4; ++chain) {
            SCOPED_TRACE(testing::Message() << "drive " << drive << ", chain " << chain);
            auto p = makeProbe();
            p->setZone("drive", drive);
            select(*p, FAUSTFLOAT(chain / 2), FAUSTFLOAT(chain % 2));
            test::run(*p, std::vector<FAUSTFLOAT>(2000, 0), 100);
            ChainModel zero;
            EXPECT_EQ(firstDifference(*p, zero), "");  // every entry +0
            for (int i = 0; i < 2000; ++i) EXPECT_EQ(p->wowLine[i], 0) << i;
        }
    }
}

// Every member of the four chains, every sample, bit for bit; the taken output is the chain that
// the zones of its block choose, changing on every sample here.
TEST(Chains, FollowTheirRecursionsBitForBit)
{
    const Tracked t = runTracked(4000, [](test::Probe& p, std::size_t i) {
        select(p, FAUSTFLOAT((i / 2) % 2), FAUSTFLOAT(i % 2));
    });
    EXPECT_EQ(t.firstDifference, "");
    for (std::size_t i = 0; i < t.eqOut.size(); ++i) {
        const int chain = int(2 * ((i / 2) % 2) + i % 2);
        ASSERT_EQ(t.eqOut[i], t.chain[chain][i]) << "sample " << i << ", chain " << chain;
    }
}

// The zones are truncated toward zero: only an integer part other than 0 chooses the second
// tape type or the second speed.
TEST(Chains, SelectionByTapeTypeAndSpeed)
{
    struct Case {
        FAUSTFLOAT tapetype;
        FAUSTFLOAT speed;
        Chain chain;
    };
    const Case cases[] = {
        {0, 0, A},          {0, 1, B},        {1, 0, C},         {1, 1, D},
        {0.999f, 0.999f, A}, {0.999f, 1, B},   {1, 0.999f, C},    {1, 0.5f, C},
        {0.5f, 1, B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tapetype " << c.tapetype << ", speed " << c.speed);
        const Tracked t = runTracked(600, [&](test::Probe& p, std::size_t) { select(p, c.tapetype, c.speed); });
        EXPECT_EQ(t.firstDifference, "");
        int othersDiffer = 0;
        for (std::size_t i = 0; i < t.eqOut.size(); ++i) {
            ASSERT_EQ(t.eqOut[i], t.chain[c.chain][i]) << "sample " << i;
            bool unique = true;
            for (int o = 0; o < 4; ++o) unique = unique && (o == c.chain || t.chain[o][i] != t.eqOut[i]);
            othersDiffer += unique;
        }
        EXPECT_GT(othersDiffer, 590);
    }
}

// Switching between blocks of many sizes takes the new chain from the first sample of the next
// block, with the value it has when it was taken all along: no reset, no fade.
TEST(Chains, SwitchTakesTheRunningChainAtTheNextBlock)
{
    constexpr std::size_t n = 4000;
    const std::vector<FAUSTFLOAT> input = programInput(n);

    std::array<std::vector<Sample>, 4> alone;
    for (int chain = 0; chain < 4; ++chain) {
        auto p = makeProbe();
        select(*p, FAUSTFLOAT(chain / 2), FAUSTFLOAT(chain % 2));
        test::run(*p, input, 512);
        alone[chain].assign(p->wowLine, p->wowLine + n);
    }

    // Visits every ordered pair of distinct chains.
    const int order[] = {A, B, C, D, A, C, B, D, C, A, D, B, A};
    const int sizes[] = {1, 37, 256, 2, 100, 999, 64, 5, 300, 17, 640, 3, 1};
    auto p = makeProbe();
    std::vector<int> taken;
    std::size_t at = 0;
    for (int b = 0; at < n; ++b) {
        const int chain = order[b % std::size(order)];
        const std::size_t size = std::min<std::size_t>(std::size_t(sizes[b % std::size(sizes)]), n - at);
        select(*p, FAUSTFLOAT(chain / 2), FAUSTFLOAT(chain % 2));
        FAUSTFLOAT* in = const_cast<FAUSTFLOAT*>(input.data()) + at;
        std::vector<FAUSTFLOAT> out(size);
        FAUSTFLOAT* o = out.data();
        p->compute(int(size), &in, &o);
        taken.insert(taken.end(), size, chain);
        at += size;
    }
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(test::bits(p->wowLine[i]), test::bits(alone[taken[i]][i])) << "sample " << i;
        if (i > 0 && taken[i] != taken[i - 1]) {
            EXPECT_NE(alone[taken[i]][i], alone[taken[i - 1]][i]) << "switch at sample " << i;
        }
    }
}

// A single 1 from a cleared state: each chain's first output is the product of the input terms
// of its sections, in the order the signal meets them.
TEST(Chains, FirstValuesAfterASingleOne)
{
    ChainModel m;
    m.step(1, 1);  // chain C takes lowCut1, the others lowCut2
    const Sample a = (k::eqABump.b0 * k::eqALowpass1.b) * k::eqALowpass2.b0;
    const Sample b = k::eqBLowpass1.b * k::eqBLowpass2.b0;
    const Sample c = ((k::eqCLowCut.b * k::loopBump.b0) * k::eqCLowpassA.b0) * k::eqCLowpassB.b0;
    const Sample d = (k::loopBump.b0 * k::eqDLowpassA.b0) * k::eqDLowpassB.b0;
    EXPECT_EQ(test::bits(m.out[A]), test::bits(a));
    EXPECT_EQ(test::bits(m.out[B]), test::bits(b));
    EXPECT_EQ(test::bits(m.out[C]), test::bits(c));
    EXPECT_EQ(test::bits(m.out[D]), test::bits(d));
    if constexpr (test::is48000) {
        EXPECT_EQ(test::bits(m.out[D]), test::bits((1.0060696104171958 * 0.19583103653225464) * 0.2705743453712265));
    }
}

// A constant held at both inputs: chains A and B pass it, chain D halves it (the loop), chain C
// removes it (its 35 Hz high-pass). In 32-bit arithmetic the lifts' gains at 0 Hz are off by a
// little (chain A about 1.003), as their coefficients are rounded near a pole pair at 1.
TEST(Chains, ConstantSettles)
{
    const Sample x = Sample(0.37);
    ChainModel m;
    for (int i = 0; i < 30000; ++i) m.step(x, x);
    EXPECT_NEAR(m.out[A] / x, 1, kSingle ? 4e-3 : 1e-10);
    EXPECT_NEAR(m.out[B] / x, 1, kSingle ? 1e-5 : 1e-12);
    EXPECT_NEAR(m.out[D] / x, 0.5, kSingle ? 1e-3 : 1e-10);
    EXPECT_NEAR(m.out[C] / x, 0, 1e-12);
}

// Steady sine gains at the design rate, to the rounding of the figures they are quoted with.
// The figures belong to the 64-bit designs; in 32-bit arithmetic some move by about 0.01 dB.
TEST(Chains, GainsOfSteadySines)
{
    struct Case {
        double hz;
        Chain chain;
        double db48000;
        double db44100;
        double halfStep;  // half a unit of the last quoted digit
    };
    const Case cases[] = {
        {20, A, 1.0, 1.0, 0.05},          {50, A, 3.00, 3.00, 0.005},
        {100, A, 1.49, 1.49, 0.005},      {12500, A, -4.01, -3.85, 0.005},
        {15000, A, -7.73, -8.02, 0.005},  {50, B, 0.00, 0.00, 0.005},
        {10000, B, -4.04, -3.94, 0.005},  {12500, B, -7.69, -7.85, 0.005},
        {20, C, -10.8, -10.8, 0.05},      {75, C, -0.9, -0.9, 0.05},
        {1000, C, -5.7, -5.7, 0.05},      {10000, C, 2.6, 3.0, 0.05},
        {15000, C, -1.1, -1.5, 0.05},     {20, D, -4.7, -4.7, 0.05},
        {75, D, -0.02, -0.02, 0.005},     {1000, D, -5.7, -5.7, 0.05},
        {10000, D, -0.4, -0.03, 0.05},    {15000, D, -21.4, -24.4, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, chain " << "ABCD"[c.chain]);
        // Settle, then fit a sine and a cosine of the frequency to the output by least squares.
        const double w = 2 * std::numbers::pi * c.hz / magnora::designRate;
        ChainModel m;
        double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
        for (int i = 0; i < 8000; ++i) {
            const Sample x = Sample(std::sin(w * i));
            m.step(x, x);
            if (i < 6000) continue;
            const double s = std::sin(w * i), co = std::cos(w * i), y = m.out[c.chain];
            ss += s * s, sc += s * co, cc += co * co, ys += y * s, yc += y * co;
        }
        const double det = ss * cc - sc * sc;
        const double alpha = (ys * cc - yc * sc) / det;
        const double beta = (yc * ss - ys * sc) / det;
        const double db = 20 * std::log10(std::hypot(alpha, beta));
        const double expected = test::is48000 ? c.db48000 : c.db44100;
        EXPECT_NEAR(db, expected, c.halfStep + (kSingle ? 0.012 : 0.0005));
    }
}

}  // namespace
