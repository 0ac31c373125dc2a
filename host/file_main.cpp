// The file program of one build configuration: reads a sound file, runs its first channel through
// the processing class with the controls given as options, and writes the result.
//
//   magnora-48k-f64 [options] input output      (-h lists the options)
//
// Every argument is checked, and the control-sequence file read, before any sound file is
// opened. The output is written to a temporary file beside it and takes the output's name only
// once complete, so that a failure or a stop by SIGINT or SIGTERM leaves an existing output as
// it was. Each block is computed under the floating-point modes of the class's hosts.
#include "Magnora.h"
#include "command_line.h"
#include "control_sequence.h"
#include "float_modes.h"
#include "sound_files.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace magnora::host {

namespace {

// The signal that asked the run to stop, or 0. The handler only sets it; the block loop checks
// it, and the failure it raises removes the temporary output on the way out.
volatile std::sig_atomic_t stopSignal = 0;

void requestStop(int signal) { stopSignal = signal; }

void installSignalHandlers()
{
    struct sigaction action{};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Past a file-size limit a write then fails with EFBIG, like a full disk, instead of the
    // signal ending the process with the temporary file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
}

void checkStop(const std::string& output)
{
    if (const int signal = stopSignal) {
        throw Failure{128 + signal, std::string("stopped by ")
                                        + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ": "
                                        + output + " is left as it was"};
    }
}

// The processing object lives on the heap and is called through the dsp interface, as the
// plug-in hosts hold it. A global object would let the compiler specialise compute for its
// known address, a costlier copy than the hosts run.
std::unique_ptr<dsp> makeProcessor() { return std::make_unique<FAUSTCLASS>(); }

// What a bounded output format changes in the class's output: samples beyond full scale, which
// libsndfile clips there, and NaN samples, written as 0 (libsndfile has no rule for them).
struct LevelReport {
    long long clipped = 0;
    long long replaced = 0;
    double peak = 0;  // of the class's output, NaN aside

    void take(FAUSTFLOAT* samples, int count)
    {
        for (int i = 0; i < count; ++i) {
            if (std::isnan(samples[i])) {
                samples[i] = 0;
                ++replaced;
                continue;
            }
            const double level = std::fabs(double(samples[i]));
            peak = std::max(peak, level);
            if (level > 1) ++clipped;
        }
    }
};

// A progress line on standard error, only when that is a terminal and the run has taken more
// than a second, never in a pipe or a log. Cleared when the run ends, however it ends.
class Progress {
  public:
    Progress(std::string program, std::uint64_t total)
        : program_(std::move(program)), total_(total), terminal_(isatty(STDERR_FILENO) == 1)
    {
    }
    ~Progress()
    {
        if (shown_) std::fprintf(stderr, "\r\033[K");
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(std::uint64_t done)
    {
        if (!terminal_) return;
        const auto now = Clock::now();
        if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(250)) {
            return;
        }
        last_ = now;
        shown_ = true;
        const int percent = int(100 * done / std::max<std::uint64_t>(total_, 1));
        std::fprintf(stderr, "\r%s: %3d%%", program_.c_str(), percent);
    }

  private:
    using Clock = std::chrono::steady_clock;
    std::string program_;
    std::uint64_t total_;
    bool terminal_;
    bool shown_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_{};
};

void warn(const std::string& program, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
}

// What the run changed or left out, said after the output is complete.
void report(const std::string& program, const std::string& output, const LevelReport& levels,
            const ControlSequence& sequence)
{
    if (levels.clipped > 0) {
        char peak[32];
        std::snprintf(peak, sizeof peak, "%+.2f", 20 * std::log10(levels.peak));
        warn(program, output + ": " + std::to_string(levels.clipped)
                          + " samples beyond full scale were clipped (the output peaks at " + peak
                          + " dBFS: lower -gain to avoid it)");
    }
    if (levels.replaced > 0) {
        warn(program, output + ": " + std::to_string(levels.replaced)
                          + " NaN samples were written as 0");
    }
    if (sequence.pending() > 0) {
        warn(program, "control changes dated after the end of the output, not applied: "
                          + std::to_string(sequence.pending()) + " (the first on line "
                          + std::to_string(sequence.firstPendingLine()) + ")");
    }
}

int run(const std::string& program, const std::vector<std::string>& args)
{
    const std::unique_ptr<dsp> processor = makeProcessor();
    ControlTable table(*processor);
    const Settings settings = parseCommandLine(args, table);
    if (settings.help) {
        std::fputs(helpText(program, table).c_str(), stdout);
        return exitDone;
    }
    for (const std::string& w : settings.warnings) warn(program, w);

    ControlSequenceFile sequenceFile;
    if (!settings.sequenceFile.empty()) {
        sequenceFile = readControlSequence(settings.sequenceFile, table);
        for (const std::string& w : sequenceFile.warnings) warn(program, w);
    }

    installSignalHandlers();
    InputFile input(settings.input);
    const SF_INFO& info = input.info();
    if (info.channels > 1) {
        warn(program, settings.input + " has " + std::to_string(info.channels)
                          + " channels: channel 1 is processed, the output has one channel");
    }
    OutputFile output(settings.output, input.identity(), info.samplerate, info.format);

    processor->init(info.samplerate);
    for (const auto& [zone, value] : settings.values) *zone = value;
    ControlSequence sequence(std::move(sequenceFile.events), info.samplerate);

    const int blockSize = settings.blockSize;
    const auto block = std::size_t(blockSize);
    std::vector<FAUSTFLOAT> frames(block * std::size_t(info.channels));
    std::vector<FAUSTFLOAT> in(block), out(block);
    LevelReport levels;
    Progress progress(program, std::uint64_t(info.frames) + std::uint64_t(settings.tail));
    std::uint64_t position = 0;

    // One block: the control changes due, compute under the hosts' modes, write.
    const auto processBlock = [&](int count) {
        checkStop(settings.output);
        sequence.applyBefore(position);
        FAUSTFLOAT* inputs[] = {in.data()};
        FAUSTFLOAT* outputs[] = {out.data()};
        {
            const ScopedFloatModes modes;
            processor->compute(count, inputs, outputs);
        }
        if (output.bounded()) levels.take(out.data(), count);
        output.write(out.data(), count);
        position += std::uint64_t(count);
        progress.update(position);
    };

    while (const sf_count_t count = input.read(frames.data(), blockSize)) {
        for (sf_count_t i = 0; i < count; ++i) {
            in[std::size_t(i)] = frames[std::size_t(i * info.channels)];
        }
        processBlock(int(count));
    }
    std::fill(in.begin(), in.end(), FAUSTFLOAT(0));
    for (long long left = settings.tail; left > 0; left -= blockSize) {
        processBlock(int(std::min<long long>(left, blockSize)));
    }
    checkStop(settings.output);
    output.commit();

    report(program, settings.output, levels, sequence);
    return exitDone;
}

}  // namespace

}  // namespace magnora::host

int main(int argc, char** argv)
{
    using namespace magnora::host;
    const std::string program =
        argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "magnora";
    try {
        return run(program, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    } catch (const Failure& failure) {
        warn(program, failure.message);
        if (failure.status == exitUsage) std::fprintf(stderr, "%s\n", usageLine(program).c_str());
        return failure.status;
    } catch (const std::exception& e) {
        warn(program, std::string("internal failure: ") + e.what());
        return exitInternal;
    }
}
