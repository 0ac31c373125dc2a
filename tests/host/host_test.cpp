// The file program of this configuration (FAUST's offline sndfile architecture around the class),
// run as a user runs it: its output against the class driven directly with the same controls and
// blocks, bit for bit, and what it does with bad input.
#include "support.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Samples go through files in the program's own sample type, so that no conversion hides a
// difference.
constexpr int sampleFormat = sizeof(FAUSTFLOAT) == 8 ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT;
constexpr int rate = magnora::designRate;
constexpr int defaultBlock = 64;  // the architecture's block size without -bs

using Signal = std::vector<FAUSTFLOAT>;
// A control as typed on the command line: label and value text.
using Controls = std::vector<std::pair<std::string, std::string>>;

struct Sound {
    SF_INFO info{};
    Signal samples;  // interleaved
};

[[maybe_unused]] sf_count_t writeFrames(SNDFILE* f, const double* p, sf_count_t n) { return sf_writef_double(f, p, n); }
[[maybe_unused]] sf_count_t writeFrames(SNDFILE* f, const float* p, sf_count_t n) { return sf_writef_float(f, p, n); }
[[maybe_unused]] sf_count_t readFrames(SNDFILE* f, double* p, sf_count_t n) { return sf_readf_double(f, p, n); }
[[maybe_unused]] sf_count_t readFrames(SNDFILE* f, float* p, sf_count_t n) { return sf_readf_float(f, p, n); }

void writeSound(const fs::path& path, const Signal& interleaved, int channels, int fileRate)
{
    SF_INFO info{};
    info.samplerate = fileRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | sampleFormat;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const sf_count_t frames = sf_count_t(interleaved.size()) / channels;
    EXPECT_EQ(writeFrames(file, interleaved.data(), frames), frames);
    sf_close(file);
}

Sound readSound(const fs::path& path)
{
    Sound sound;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sound.info);
    if (!file) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return sound;
    }
    sound.samples.resize(std::size_t(sound.info.frames * sound.info.channels));
    EXPECT_EQ(readFrames(file, sound.samples.data(), sound.info.frames), sound.info.frames);
    sf_close(file);
    return sound;
}

// Two sines and a little white noise, loud enough to drive the saturator.
Signal testSignal(std::size_t n, double f1, double f2)
{
    Signal s(n);
    std::uint32_t noise = 12345u;
    for (std::size_t i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = double(i) / rate;
        s[i] = FAUSTFLOAT(0.5 * std::sin(2 * std::numbers::pi * f1 * t) + 0.3 * std::sin(2 * std::numbers::pi * f2 * t)
                          + 0.1 * (double(noise) / 2147483648.0 - 1.0));
    }
    return s;
}

// The class as the architecture drives it: init with the file's rate, then the option values
// written into the zones (strtod, converted to FAUSTFLOAT), then blocks of the given size, then
// the tail as one block of silence.
std::unique_ptr<test::Probe> initialised(const Controls& controls, int fileRate = rate)
{
    auto d = std::make_unique<test::Probe>();
    d->init(fileRate);
    for (const auto& [label, text] : controls) d->setZone(label, FAUSTFLOAT(std::strtod(text.c_str(), nullptr)));
    return d;
}

Signal direct(const Signal& input, const Controls& controls, int block = defaultBlock,
              int tail = 0, int fileRate = rate)
{
    auto d = initialised(controls, fileRate);
    Signal out = test::run(*d, input, block);
    if (tail > 0) {
        const Signal t = test::run(*d, Signal(std::size_t(tail), FAUSTFLOAT(0)), tail);
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

// Same length and the same bit pattern in every sample; reports the first difference.
void expectSameBits(const Signal& actual, const Signal& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (test::bits(actual[i]) != test::bits(expected[i])) {
            FAIL() << "sample " << i << ": " << actual[i] << " instead of " << expected[i];
        }
    }
}

std::vector<std::string> options(const Controls& controls)
{
    std::vector<std::string> args;
    for (const auto& [label, text] : controls) {
        std::string option = "-";
        for (char c : label) option += char(std::tolower(static_cast<unsigned char>(c)));
        args.push_back(option);
        args.push_back(text);
    }
    return args;
}

std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Result {
    int status;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

class HostProgram : public ::testing::Test {
  protected:
    fs::path dir;

    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "magnora-host-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }

    void TearDown() override { fs::remove_all(dir); }

    // Runs the program with these arguments, its standard output and error captured.
    Result run(const std::vector<std::string>& args)
    {
        const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
        std::vector<std::string> all{MAGNORA_HOST_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        Result result{-1, {}, {}};
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            return result;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = contents(out);
        result.err = contents(err);
        fs::remove(out);
        fs::remove(err);
        return result;
    }

    // Processes input with these options and returns the output file, checking the exit
    // status and the file's layout.
    Signal process(const Signal& input, std::vector<std::string> args)
    {
        writeSound(dir / "in.wav", input, 1, rate);
        args.push_back((dir / "in.wav").string());
        args.push_back((dir / "out.wav").string());
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const Sound sound = readSound(dir / "out.wav");
        EXPECT_EQ(sound.info.channels, 1);
        EXPECT_EQ(sound.info.samplerate, rate);
        EXPECT_EQ(sound.info.format, SF_FORMAT_WAV | sampleFormat);
        return sound.samples;
    }

    // Every file in the directory with its contents.
    std::map<std::string, std::string> snapshot()
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            files[entry.path().string()] = entry.is_regular_file() ? contents(entry.path()) : "<dir>";
        }
        return files;
    }
};

const Controls everyControl{{"ON", "1"},       {"drive", "0.7"},    {"flutterdepth", "1.5"},
                            {"flutterfreq", "9"}, {"gain", "0.3"},   {"speed", "1"},
                            {"tapehiss", "0.4"},  {"tapetype", "1"}, {"wowdepth", "0.02"},
                            {"wowfreq", "2"}};

TEST_F(HostProgram, OutputIsTheClassDrivenDirectly)
{
    struct Case {
        const char* name;
        Controls controls;
        int block;  // 0: the architecture's default, no -bs
        int tail;   // 0: no -c
    };
    const Case cases[] = {
        {"defaults", {}, 0, 0},
        {"every control, -bs 257, -c 300", everyControl, 257, 300},
        {"tape on, default blocks, -c 64", {{"ON", "1"}, {"tapehiss", "0.5"}}, 0, 64},
    };
    // Not a multiple of either block size: the last block is short.
    const Signal input = testSignal(6000, 220.0, 3100.0);
    const Signal dry = direct(input, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = options(c.controls);
        if (c.block) args.insert(args.end(), {"-bs", std::to_string(c.block)});
        if (c.tail) args.insert(args.end(), {"-c", std::to_string(c.tail)});
        const Signal expected = direct(input, c.controls, c.block ? c.block : defaultBlock, c.tail);
        expectSameBits(process(input, args), expected);
        if (!c.controls.empty()) {
            // The options change the class's output, so the match above is not the defaults'.
            EXPECT_NE(Signal(expected.begin(), expected.begin() + long(input.size())), dry);
        }
    }
}

// Option values reach the zones unclamped: "drive" 2 is not "drive" 1.
TEST_F(HostProgram, OutOfRangeValueIsTakenAsGiven)
{
    const Signal input = testSignal(3000, 150.0, 900.0);
    const Signal output = process(input, {"-on", "1", "-drive", "2"});
    expectSameBits(output, direct(input, {{"ON", "1"}, {"drive", "2"}}));
    EXPECT_NE(output, direct(input, {{"ON", "1"}, {"drive", "1"}}));
}

// A control sequence file (-ct): time stamps in seconds.fraction (hexadecimal, relative to the
// first line), a path or label, a type and a value. A change applies from the start of the block
// whose range [start, start + length] holds its time: with 75-sample blocks the change falls on
// a block boundary at both design rates and applies from the block before.
TEST_F(HostProgram, ControlSequenceAppliesAtItsBlock)
{
    // The second line is a quarter of a second after the first. FAUST's sequence reader reads one
    // entry past its list once it has applied the last one; the last line, dated after the end
    // of the input, is never reached and keeps that from happening.
    std::ofstream(dir / "controls.txt") << "e45377aa.00000000 /Magnora/ON f 1\n"
                                           "e45377aa.40000000 drive f 0.9\n"
                                           "e45377b0.00000000 /Magnora/drive f 0.1\n";
    const std::size_t change = rate / 4;
    const Signal input = testSignal(change + 2000, 330.0, 2500.0);
    for (const int block : {defaultBlock, 75}) {
        SCOPED_TRACE(block);
        std::vector<std::string> args{"-ct", (dir / "controls.txt").string()};
        if (block != defaultBlock) args.insert(args.end(), {"-bs", std::to_string(block)});
        const Signal output = process(input, args);

        auto d = initialised({{"ON", "1"}});
        Signal expected;
        for (std::size_t start = 0; start < input.size(); start += std::size_t(block)) {
            const std::size_t n = std::min<std::size_t>(std::size_t(block), input.size() - start);
            if (start <= change && change <= start + n) d->setZone("drive", FAUSTFLOAT(0.9));
            const Signal in(input.begin() + long(start), input.begin() + long(start + n));
            const Signal out = test::run(*d, in, int(n));
            expected.insert(expected.end(), out.begin(), out.end());
        }
        expectSameBits(output, expected);
    }
}

// The architecture processes the first channel of a multichannel file and writes one channel,
// at the file's own rate, which it hands to init.
TEST_F(HostProgram, StereoInputGivesTheFirstChannel)
{
    constexpr int fileRate = 96000;
    const Signal left = testSignal(4000, 440.0, 1800.0);
    const Signal right = testSignal(4000, 97.0, 5000.0);
    Signal interleaved;
    for (std::size_t i = 0; i < left.size(); ++i) interleaved.insert(interleaved.end(), {left[i], right[i]});
    writeSound(dir / "in.wav", interleaved, 2, fileRate);

    const Controls controls{{"ON", "1"}, {"tapehiss", "0.3"}};
    std::vector<std::string> args = options(controls);
    args.insert(args.end(), {(dir / "in.wav").string(), (dir / "out.wav").string()});
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Sound out = readSound(dir / "out.wav");
    EXPECT_EQ(out.info.channels, 1);
    EXPECT_EQ(out.info.samplerate, fileRate);
    expectSameBits(out.samples, direct(left, controls, defaultBlock, 0, fileRate));
}

// Files that cannot be read or written: a message on standard error, a non-zero status, and no
// file created or changed. The input is opened before the output, so an existing output file
// survives a bad input.
TEST_F(HostProgram, BadFilesFailWithoutTouchingAnyFile)
{
    writeSound(dir / "good.wav", testSignal(100, 440.0, 880.0), 1, rate);
    std::ofstream(dir / "text.txt") << "not a sound file\n";
    std::ofstream(dir / "old.wav") << "previous output";
    fs::create_directory(dir / "folder");

    struct Case {
        const char* name;
        const char* input;
        const char* output;
        const char* message;
    };
    const Case cases[] = {
        {"missing input", "missing.wav", "old.wav", "ERROR : input file not found"},
        {"input not audio", "text.txt", "old.wav", "Format not recognised"},
        {"input is a directory", "folder", "old.wav", "ERROR : input file not found"},
        {"output directory missing", "good.wav", "nowhere/out.wav", "ERROR : cannot write output file"},
        {"output is a directory", "good.wav", "folder", "ERROR : cannot write output file"},
    };
    const auto before = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run({"-on", "1", (dir / c.input).string(), (dir / c.output).string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(), before);
    }
}

// The architecture checks option names only after it has opened both files: a misspelt option,
// or -bs, -c or -rc given after the file names, stops the run with status 1 and a message on
// standard output, before any sample is written.
TEST_F(HostProgram, UnknownOptionStopsBeforeProcessing)
{
    writeSound(dir / "in.wav", testSignal(1000, 440.0, 880.0), 1, rate);
    const std::string in = (dir / "in.wav").string(), out = (dir / "out.wav").string();
    struct Case {
        std::vector<std::string> args;
        const char* rejected;
    };
    const Case cases[] = {
        {{"-drvie", "0.7", in, out}, "-drvie"},
        {{in, out, "-bs", "128"}, "-bs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rejected);
        fs::remove(out);
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(std::string("unrecognized option ") + c.rejected), std::string::npos) << r.out;
        if (fs::exists(out)) {
            EXPECT_EQ(readSound(out).info.frames, 0);
        }
    }
}

}  // namespace
