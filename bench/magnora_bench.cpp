// CPU cost of the processing class per block, in each build configuration.
#include "workload.h"

#include <benchmark/benchmark.h>

namespace {

void process(benchmark::State& state, bool tapeOn)
{
    const std::size_t block = std::size_t(state.range(0));
    auto d = bench::makeInstance(tapeOn);
    const std::vector<FAUSTFLOAT> input = bench::testSignal(std::size_t(magnora::designRate));
    std::vector<FAUSTFLOAT> output(block);
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + block > input.size()) at = 0;
        FAUSTFLOAT* in = const_cast<FAUSTFLOAT*>(input.data()) + at;
        FAUSTFLOAT* out = output.data();
        d->compute(int(block), &in, &out);
        benchmark::DoNotOptimize(output.data());
        at += block;
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(block));
}

void Bypass(benchmark::State& state) { process(state, false); }
void TapeOn(benchmark::State& state) { process(state, true); }

BENCHMARK(Bypass)->Arg(64)->Arg(512);
BENCHMARK(TapeOn)->Arg(64)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
