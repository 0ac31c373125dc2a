// The file program of one build configuration: reads a sound file, runs its first channel through
// the processing class with the controls given as options, and writes the result.
//
//   magnora-48k-f64 [options] input output      (-h lists the options)
//
// Every argument is checked, and the control-sequence file read, before any sound file is
// opened. The output is written to a temporary file beside it and takes the output's name only
// once complete, so that a failure or a stop by a signal leaves an existing output as it was.
// Each block is computed under the floating-point modes of the class's hosts.
#include "Magnora.h"
#include "command_line.h"
#include "control_sequence.h"
#include "float_modes.h"
#include "level_report.h"
#include "sound_files.h"
#include "stop_signals.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace magnora::host {

namespace {

// The processing object lives on the heap and is called through the dsp interface, as the
// plug-in hosts hold it. A global object would let the compiler specialise compute for its
// known address, a costlier copy than the hosts run.
std::unique_ptr<dsp> makeProcessor() { return std::make_unique<FAUSTCLASS>(); }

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
        if (!shown_) stopClearsProgress();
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
        // The help is the one text on standard output: a write that fails (a full disk, a closed
        // descriptor or pipe) is a failure, not a run done.
        std::fputs(helpText(program, table).c_str(), stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            throw Failure{exitInternal, std::string("cannot write the help to standard output: ")
                                            + std::strerror(errno)};
        }
        return exitDone;
    }
    for (const std::string& w : settings.warnings) warn(program, w);

    ControlSequenceFile sequenceFile;
    if (!settings.sequenceFile.empty()) {
        sequenceFile = readControlSequence(settings.sequenceFile, table);
        for (const std::string& w : sequenceFile.warnings) warn(program, w);
    }

    catchStopSignals(program, settings.output);
    InputFile input(settings.input);
    const SF_INFO& info = input.info();
    if (info.channels > 1) {
        warn(program, settings.input + " has " + std::to_string(info.channels)
                          + " channels: channel 1 is processed, the output has one channel");
    }
    // The output's length where the input's is known: the input's frames and the tail.
    const std::optional<std::uint64_t> inputFrames = input.frames();
    const std::optional<std::uint64_t> length =
        inputFrames ? std::optional(*inputFrames + std::uint64_t(settings.tail)) : std::nullopt;
    OutputFile output(settings.output, input.identity(), info.samplerate, info.format, length);
    const std::optional<SampleRange> range = sampleRange(info.format);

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
        sequence.applyBefore(position);
        FAUSTFLOAT* inputs[] = {in.data()};
        FAUSTFLOAT* outputs[] = {out.data()};
        {
            const ScopedFloatModes modes;
            processor->compute(count, inputs, outputs);
        }
        if (range) levels.clamp(out.data(), count, *range);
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
    if (const std::string early = input.endedEarly(); !early.empty()) warn(program, early);
    std::fill(in.begin(), in.end(), FAUSTFLOAT(0));
    for (long long left = settings.tail; left > 0; left -= blockSize) {
        processBlock(int(std::min<long long>(left, blockSize)));
    }
    output.commit();

    report(program, settings.output, levels, sequence);
    return exitDone;
}

}  // namespace

}  // namespace magnora::host

int main(int argc, char** argv)
{
    using namespace magnora::host;
    ignoreWriteSignals();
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
