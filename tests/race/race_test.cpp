// A control thread writes zones, without a lock, while the audio thread runs compute, as hosts
// do. Under ThreadSanitizer (scripts/test.sh --tsan) the only races allowed are those of the
// zone reads at the start of a block: tests/race/tsan.supp names the one function that makes
// them, and any other report fails the run.
#include "state_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

TEST(Race, ZonesWrittenFromAnotherThreadDuringCompute)
{
    std::unique_ptr<dsp> d(new FAUSTCLASS());
    d->init(magnora::designRate);
    test::ZoneFinder finder;
    d->buildUserInterface(&finder);

    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    // Sweeps every control across its range, switches included, until the audio side is done.
    std::thread control([&] {
        started = true;
        for (unsigned n = 0; !done; ++n) {
            const double phase = double(n % 101) / 100.0;
            for (auto& [label, zone] : finder.zones)
                *zone = FAUSTFLOAT(label == "flutterfreq" ? 4 + 56 * phase : label == "wowdepth" ? 0.03 * phase : phase);
        }
    });
    while (!started) std::this_thread::yield();

    const std::vector<FAUSTFLOAT> input = test::signal(64);
    std::vector<FAUSTFLOAT> output(64);
    FAUSTFLOAT* in = const_cast<FAUSTFLOAT*>(input.data());
    FAUSTFLOAT* out = output.data();
    bool finite = true;
    for (int block = 0; block < 3000; ++block) {
        d->compute(64, &in, &out);
        for (FAUSTFLOAT y : output) finite = finite && std::isfinite(y);
    }
    done = true;
    control.join();
    EXPECT_TRUE(finite);
}

}  // namespace
