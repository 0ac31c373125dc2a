// CPU cost of the processing class in each build configuration: per scenario and block size, the
// time per sample and the real-time factor at the design rate.
//   build/bench/magnora_bench_<config>
#include "workload.h"

#include <benchmark/benchmark.h>

namespace {

using bench::Scenario;

void setCounters(benchmark::State& state, std::size_t samplesPerIteration)
{
    const double samples = double(state.iterations()) * double(samplesPerIteration);
    state.counters["time_per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] =
        benchmark::Counter(samples / magnora::designRate, benchmark::Counter::kIsRate);
}

// Defaults and On: one second of signal, played over and over, one block per iteration.
void steady(benchmark::State& state, Scenario scenario)
{
    const std::size_t block = std::size_t(state.range(0));
    auto d = bench::makeInstance(scenario);
    const std::vector<FAUSTFLOAT> input = bench::scenarioInput(scenario);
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
    setCounters(state, block);
}

// Silence: a fresh instance runs a second of signal and 30 s of silence per iteration, so that
// the fading state passes through the subnormal range; with hostModes under the hosts'
// flush-to-zero modes.
void silence(benchmark::State& state, bool hostModes)
{
    const std::size_t block = std::size_t(state.range(0));
    const std::vector<FAUSTFLOAT> input = bench::scenarioInput(Scenario::Silence);
    std::vector<FAUSTFLOAT> output(input.size());
    for (auto _ : state) {
        auto d = bench::makeInstance(Scenario::Silence);
        bench::run(*d, input, output, block, hostModes);
        benchmark::DoNotOptimize(output.data());
    }
    setCounters(state, input.size());
}

void Defaults(benchmark::State& state) { steady(state, Scenario::Defaults); }
void On(benchmark::State& state) { steady(state, Scenario::On); }
void Silence(benchmark::State& state) { silence(state, false); }
void SilenceHostModes(benchmark::State& state) { silence(state, true); }

BENCHMARK(Defaults)->Arg(1)->Arg(64)->Arg(512);
BENCHMARK(On)->Arg(1)->Arg(64)->Arg(512);
BENCHMARK(Silence)->Arg(1)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(SilenceHostModes)->Arg(1)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
