// The block loop: counts, block boundaries, buffers, the first sample after a reset, the history
// shift and the write counter.
#include "state_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

namespace {

using test::Base;
using test::Kind;
using test::Probe;
using test::State;

const FAUSTFLOAT kSentinel = FAUSTFLOAT(-12345.5);

// An instance with every stage active that has already run `warmup` samples.
std::unique_ptr<Probe> active(std::size_t warmup)
{
    auto p = std::make_unique<Probe>();
    p->init(44100);
    test::activate(*p);
    if (warmup) test::run(*p, test::signal(warmup, 7u), 512);
    return p;
}

// Runs calls of the given sizes over consecutive stretches of the input. A count of 0 or less
// still gets valid buffers and consumes nothing.
std::vector<FAUSTFLOAT> runCalls(dsp& d, const std::vector<FAUSTFLOAT>& input, const std::vector<int>& sizes)
{
    std::vector<FAUSTFLOAT> in = input;
    std::vector<FAUSTFLOAT> out(input.size() + 1, kSentinel);
    std::size_t at = 0;
    for (int n : sizes) {
        FAUSTFLOAT* i = in.data() + at;
        FAUSTFLOAT* o = out.data() + at;
        d.compute(n, &i, &o);
        if (n > 0) at += std::size_t(n);
    }
    EXPECT_EQ(at, input.size());
    EXPECT_EQ(test::bits(out.back()), test::bits(kSentinel));  // nothing written past the end
    out.pop_back();
    return out;
}

::testing::AssertionResult sameOutput(const std::vector<FAUSTFLOAT>& a, const std::vector<FAUSTFLOAT>& b)
{
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "lengths " << a.size() << " and " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (test::bits(a[i]) != test::bits(b[i]))
            return ::testing::AssertionFailure() << "sample " << i << ": " << a[i] << " vs " << b[i];
    return ::testing::AssertionSuccess();
}

TEST(Block, CountOfZeroOrLessChangesNothing)
{
    const auto p = active(500);
    const auto twin = active(500);
    const State before = test::snapshot(*p);
    std::vector<FAUSTFLOAT> in = test::signal(16, 3u);
    const std::vector<FAUSTFLOAT> inCopy = in;
    std::vector<FAUSTFLOAT> out(16, kSentinel);
    FAUSTFLOAT* i = in.data();
    FAUSTFLOAT* o = out.data();
    for (int n : {0, -1, -16, INT_MIN}) {
        p->compute(n, &i, &o);
        p->compute(1.5e6, n, &i, &o);
    }
    EXPECT_TRUE(test::sameState(before, test::snapshot(*p)));
    EXPECT_TRUE(sameOutput(out, std::vector<FAUSTFLOAT>(16, kSentinel)));
    EXPECT_TRUE(sameOutput(in, inCopy));

    // The next call carries on as if those calls had not been made.
    const auto input = test::signal(1000, 11u);
    EXPECT_TRUE(sameOutput(runCalls(*p, input, {1000}), runCalls(*twin, input, {1000})));
    EXPECT_TRUE(test::sameState(test::snapshot(*p), test::snapshot(*twin)));
}

TEST(Block, BlockBoundariesDoNotChangeOutputOrState)
{
    struct Case {
        std::size_t samples;
        std::vector<int> calls;
    };
    const Case cases[] = {
        {1000, {1, 999, 0}},
        {1000, {0, 999, 1}},
        {1000, {500, -3, 500}},
        {1000, std::vector<int>(1000, 1)},
        // Long enough for the write position to run through the end of the lines and on.
        {10000, {4096, 1, 4095, 0, 7, 1801}},
    };
    for (const Case& c : cases) {
        const auto input = test::signal(c.samples, 21u);
        const auto reference = active(300);
        const State start = test::snapshot(*reference);
        const auto expected = runCalls(*reference, input, {int(c.samples)});
        // compute leaves the zones and the rate alone.
        EXPECT_TRUE(test::sameState(start, test::snapshot(*reference), [](const test::Entry& e) { return !test::isStateMember(e); }));

        const auto p = active(300);
        EXPECT_TRUE(sameOutput(runCalls(*p, input, c.calls), expected)) << c.calls.size() << " calls";
        EXPECT_TRUE(test::sameState(test::snapshot(*p), test::snapshot(*reference))) << c.calls.size() << " calls";
    }
}

TEST(Block, SharedInputAndOutputBufferMatchesSeparateBuffers)
{
    const auto input = test::signal(3000, 5u);
    const auto separate = active(300);
    const auto shared = active(300);
    const auto expected = test::run(*separate, input, 256);

    std::vector<FAUSTFLOAT> buffer = input;
    for (std::size_t at = 0; at < buffer.size(); at += 256) {
        const int n = int(std::min<std::size_t>(256, buffer.size() - at));
        FAUSTFLOAT* b = buffer.data() + at;
        shared->compute(n, &b, &b);
    }
    EXPECT_TRUE(sameOutput(buffer, expected));
    EXPECT_TRUE(test::sameState(test::snapshot(*shared), test::snapshot(*separate)));
}

TEST(Block, TimeStampedComputeIsThePlainCompute)
{
    const auto input = test::signal(2000, 9u);
    const auto plain = active(100);
    const auto stamped = active(100);
    const auto expected = test::run(*plain, input, 100);
    std::vector<FAUSTFLOAT> out(input.size());
    for (std::size_t at = 0; at < input.size(); at += 100) {
        FAUSTFLOAT* i = const_cast<FAUSTFLOAT*>(input.data()) + at;
        FAUSTFLOAT* o = out.data() + at;
        static_cast<dsp&>(*stamped).compute(double(at) * 1e3 - 5e8, 100, &i, &o);
    }
    EXPECT_TRUE(sameOutput(out, expected));
    EXPECT_TRUE(test::sameState(test::snapshot(*stamped), test::snapshot(*plain)));
}

TEST(Block, FirstSampleAfterResetPulsesOnceAndWritesPositionZero)
{
    const auto p = active(300);
    p->instanceClear();
    EXPECT_EQ(p->startFlag[0], 0);
    EXPECT_EQ(p->startFlag[1], 0);

    const auto input = test::signal(1, 17u);
    runCalls(*p, input, {1});
    EXPECT_EQ(p->startFlag[0], 1);
    EXPECT_EQ(p->startFlag[1], 1);
    EXPECT_EQ(p->writeIndex, 1);
    // The pulse starts both oscillators at cosine 1, whatever their rate.
    EXPECT_EQ(p->flutterCos[0], test::Sample(1));
    EXPECT_EQ(p->wowCos[0], test::Sample(1));
    // Both lines were written at position 0 and nowhere else.
    EXPECT_NE(p->wowLine[0], test::Sample(0));
    EXPECT_NE(p->flutterLine[0], test::Sample(0));
    for (int i = 1; i < magnora::lineLength; ++i) {
        ASSERT_EQ(test::bits(p->wowLine[i]), test::bits(test::Sample(0))) << i;
        ASSERT_EQ(test::bits(p->flutterLine[i]), test::bits(test::Sample(0))) << i;
    }

    // From the second sample on there is no pulse: at rate 0 the cosines stay at exactly 1.
    p->setZone("flutterfreq", 0);
    p->setZone("wowfreq", 0);
    p->instanceClear();
    runCalls(*p, test::signal(1000, 2u), {1, 1, 998});
    EXPECT_EQ(p->flutterCos[0], test::Sample(1));
    EXPECT_EQ(p->wowCos[0], test::Sample(1));
    EXPECT_EQ(p->writeIndex, 1000);
}

// Between samples, [0] and [1] of every history hold the newest value; [2] of a three-entry
// history holds the value that [1] held before the sample.
::testing::AssertionResult shiftedHistories(const State& before, const State& after)
{
    std::string report;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const test::Entry& e = after[i];
        if (e.kind != Kind::History) continue;
        if (e.index == 1 && e.bits != after[i - 1].bits) report += "\n  " + test::describe(e) + " differs from [0]";
        if (e.index == 2 && e.bits != before[i - 1].bits) report += "\n  " + test::describe(e) + " is not the previous [1]";
    }
    if (report.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << report;
}

TEST(Block, HistoriesShiftAtTheEndOfEverySample)
{
    const auto p = active(0);
    const auto input = test::signal(40 + 777, 4u);
    for (std::size_t i = 0; i < 40; ++i) {
        const State before = test::snapshot(*p);
        runCalls(*p, std::vector<FAUSTFLOAT>(input.begin() + long(i), input.begin() + long(i) + 1), {1});
        ASSERT_TRUE(shiftedHistories(before, test::snapshot(*p))) << "after sample " << i;
    }
    runCalls(*p, std::vector<FAUSTFLOAT>(input.begin() + 40, input.end() - 1), {776});
    const State before = test::snapshot(*p);
    runCalls(*p, std::vector<FAUSTFLOAT>(input.end() - 1, input.end()), {1});
    EXPECT_TRUE(shiftedHistories(before, test::snapshot(*p)));
}

TEST(Block, WriteCounterWrapsThroughTwoToTheThirtyOneWithoutABreak)
{
    // Two instances with the same lines and state whose counters share their low 13 bits: one
    // about to pass 2147483647, one far from it.
    const auto wrapping = active(9000);
    const auto plain = active(9000);
    ASSERT_TRUE(test::sameState(test::snapshot(*wrapping), test::snapshot(*plain)));
    wrapping->writeIndex = INT_MAX - 100;
    plain->writeIndex = (INT_MAX - 100) & 8191;

    const auto input = test::signal(400, 31u);
    EXPECT_TRUE(sameOutput(runCalls(*wrapping, input, {64, 64, 64, 64, 144}), runCalls(*plain, input, {400})));
    EXPECT_EQ(wrapping->writeIndex, INT_MIN + 299);
    EXPECT_EQ(plain->writeIndex, ((INT_MAX - 100) & 8191) + 400);
    EXPECT_TRUE(test::sameState(test::snapshot(*wrapping), test::snapshot(*plain),
                                [](const test::Entry& e) { return e.kind != Kind::WriteIndex; }));
}

}  // namespace
