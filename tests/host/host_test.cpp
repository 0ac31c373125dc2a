// The file program of this configuration, run as a user runs it: its output against the class
// driven directly under the hosts' floating-point modes, bit for bit; the golden runs of the
// configuration; and what it does with bad arguments and files, a full disk and a signal.
#include "float_modes.h"
#include "golden_data.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Samples go through files in the program's own sample type, so that no conversion hides a
// difference.
constexpr int sampleFormat = sizeof(FAUSTFLOAT) == 8 ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT;
constexpr int floatWav = SF_FORMAT_WAV | sampleFormat;
constexpr int rate = magnora::designRate;
constexpr int defaultBlock = 64;  // the program's block size without -bs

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

void writeSound(const fs::path& path, const Signal& interleaved, int channels = 1,
                int format = floatWav, int fileRate = rate)
{
    SF_INFO info{};
    info.samplerate = fileRate;
    info.channels = channels;
    info.format = format;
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
Signal testSignal(std::size_t n, double f1, double f2, double scale = 1)
{
    Signal s(n);
    std::uint32_t noise = 12345u;
    for (std::size_t i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = double(i) / rate;
        s[i] = FAUSTFLOAT(scale * (0.5 * std::sin(2 * std::numbers::pi * f1 * t) + 0.3 * std::sin(2 * std::numbers::pi * f2 * t)
                                   + 0.1 * (double(noise) / 2147483648.0 - 1.0)));
    }
    return s;
}

// The class as the program drives it: init with the file's rate, the option values written into
// the zones (strtod, converted to FAUSTFLOAT), then blocks of the given size, the tail in blocks
// of silence after the input, each compute under the hosts' floating-point modes.
std::unique_ptr<test::Probe> initialised(const Controls& controls, int fileRate = rate)
{
    auto d = std::make_unique<test::Probe>();
    d->init(fileRate);
    for (const auto& [label, text] : controls) d->setZone(label, FAUSTFLOAT(std::strtod(text.c_str(), nullptr)));
    return d;
}

Signal underHostModes(dsp& d, const Signal& input, int block)
{
    Signal output(input.size());
    for (std::size_t start = 0; start < input.size(); start += std::size_t(block)) {
        const int n = int(std::min<std::size_t>(std::size_t(block), input.size() - start));
        FAUSTFLOAT* in = const_cast<FAUSTFLOAT*>(input.data()) + start;
        FAUSTFLOAT* out = output.data() + start;
        const magnora::ScopedFloatModes modes;
        d.compute(n, &in, &out);
    }
    return output;
}

Signal direct(const Signal& input, const Controls& controls, int block = defaultBlock,
              int tail = 0, int fileRate = rate)
{
    auto d = initialised(controls, fileRate);
    Signal out = underHostModes(*d, input, block);
    const Signal t = underHostModes(*d, Signal(std::size_t(tail), FAUSTFLOAT(0)), block);
    out.insert(out.end(), t.begin(), t.end());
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

bool contains(const std::string& text, const std::string& words) { return text.find(words) != std::string::npos; }

struct Result {
    int status;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

class HostProgram : public ::testing::Test {
  protected:
    fs::path dir;   // the files a run reads and writes
    fs::path logs;  // the runs' standard output and error

    void SetUp() override
    {
        dir = makeDirectory();
        logs = makeDirectory();
    }

    void TearDown() override
    {
        fs::remove_all(dir);
        fs::remove_all(logs);
    }

    static fs::path makeDirectory()
    {
        std::string pattern = (fs::temp_directory_path() / "magnora-host-XXXXXX").string();
        if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp";
        return pattern;
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Starts the program with these arguments, its standard output and error going to files,
    // with a limit on the size of the files it writes when fileSizeLimit is not 0.
    pid_t start(const std::vector<std::string>& args, rlim_t fileSizeLimit = 0)
    {
        std::vector<std::string> all{MAGNORA_HOST_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int out = open((logs / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open((logs / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out, 1);
            dup2(err, 2);
            if (fileSizeLimit != 0) {
                const rlimit limit{fileSizeLimit, fileSizeLimit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out);
        close(err);
        return pid;
    }

    Result finish(pid_t pid)
    {
        int status = 0;
        waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                contents(logs / "stdout"), contents(logs / "stderr")};
    }

    Result run(const std::vector<std::string>& args, rlim_t fileSizeLimit = 0)
    {
        return finish(start(args, fileSizeLimit));
    }

    // Processes input with these options and returns the output file, checking the exit status,
    // the file's layout and that nothing was said.
    Signal process(const Signal& input, std::vector<std::string> args)
    {
        writeSound(dir / "in.wav", input);
        args.push_back(path("in.wav"));
        args.push_back(path("out.wav"));
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const Sound sound = readSound(dir / "out.wav");
        EXPECT_EQ(sound.info.channels, 1);
        EXPECT_EQ(sound.info.samplerate, rate);
        EXPECT_EQ(sound.info.format, floatWav);
        return sound.samples;
    }

    // Every file in the directory with its contents.
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            files[entry.path().string()] = entry.is_regular_file() ? contents(entry.path()) : "<not a file>";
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
        int block;  // 0: the default, no -bs
        int tail;   // 0: no -c
    };
    // 35 times "-drive": 70 option arguments, of which the last value counts.
    Controls manyDrives;
    for (int i = 1; i <= 35; ++i) manyDrives.emplace_back("drive", std::to_string(i / 35.0));
    const Case cases[] = {
        {"defaults", {}, 0, 0},
        {"every control, -bs 257, -c 300", everyControl, 257, 300},
        {"tape on, default blocks, -c 64", {{"ON", "1"}, {"tapehiss", "0.5"}}, 0, 64},
        {"one-sample blocks", {{"ON", "1"}}, 1, 5},
        {"70 arguments", manyDrives, 0, 0},
    };
    // Not a multiple of either block size: the last block is short.
    const Signal input = testSignal(6000, 220.0, 3100.0);
    const Signal dry = direct(input, {});
    // Float output keeps what lies beyond full scale: the defaults' output does.
    EXPECT_GT(*std::max_element(dry.begin(), dry.end()), FAUSTFLOAT(1));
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

// Options may follow the file names; the output is written whatever the order.
TEST_F(HostProgram, OptionsAfterTheFileNames)
{
    const Signal input = testSignal(1000, 440.0, 880.0);
    writeSound(dir / "in.wav", input);
    const Result r = run({path("in.wav"), "-on", "1", path("out.wav"), "-bs", "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectSameBits(readSound(dir / "out.wav").samples, direct(input, {{"ON", "1"}}, 100));
}

// Option values reach the zones unclamped, with a warning: "drive" 2 is not "drive" 1.
TEST_F(HostProgram, OutOfRangeValueIsTakenAsGivenWithAWarning)
{
    const Signal input = testSignal(3000, 150.0, 900.0);
    writeSound(dir / "in.wav", input);
    const Result r = run({"-on", "1", "-drive", "2", path("in.wav"), path("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "warning: -drive 2 is outside its range 0..1")) << r.err;
    const Signal output = readSound(dir / "out.wav").samples;
    expectSameBits(output, direct(input, {{"ON", "1"}, {"drive", "2"}}));
    EXPECT_NE(output, direct(input, {{"ON", "1"}, {"drive", "1"}}));
}

// The golden runs under the hosts' modes of this configuration: blocks of one size with one set
// of controls, the last block shorter where the input ends. -bs with that size and the controls
// as options give the same blocks; the values are C hexadecimal floats, as strtod reads them.
TEST_F(HostProgram, ReproducesTheGoldenRunsUnderHostModes)
{
    int scenarios = 0;
    for (const auto& entry : fs::directory_iterator(MAGNORA_TEST_DATA)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("tiny_") || !name.ends_with("_hostfp")) continue;
        SCOPED_TRACE(name);
        ++scenarios;

        const std::vector<test::Block> blocks = test::readBlocks((entry.path() / "blocks.txt").string());
        ASSERT_GE(blocks.size(), 2u);
        const test::Block& first = blocks.front();
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(0, std::memcmp(blocks[i].zones, first.zones, sizeof first.zones));
            if (i + 1 < blocks.size()) EXPECT_EQ(blocks[i].size, first.size); else EXPECT_LE(blocks[i].size, first.size);
        }

        Controls controls;
        for (int z = 0; z < 10; ++z) {
            char value[64];
            std::snprintf(value, sizeof value, "%a", double(first.zones[z]));
            controls.emplace_back(test::kLabels[z], value);
        }
        std::vector<std::string> args = options(controls);
        args.insert(args.end(), {"-bs", std::to_string(first.size)});

        expectSameBits(process(test::readSamples((entry.path() / "input.raw").string()), args),
                       test::readSamples((entry.path() / "output.raw").string()));
    }
    EXPECT_EQ(scenarios, 2);
}

// A long run whose tail decays into the subnormal range: the program's output is the class's
// under the hosts' modes, which differs there from the plain floating-point environment's.
TEST_F(HostProgram, SilentTailIsComputedUnderHostModes)
{
    // The signal and the hiss are as small as the sample type holds normally, so that the
    // states pass through subnormal values within a short run.
    const bool wide = sizeof(FAUSTFLOAT) == 8;
    const Signal input = testSignal(std::size_t(rate / 2), 300.0, 2000.0, wide ? 1e-300 : 1e-30);
    const Controls controls{{"ON", "1"}, {"tapehiss", wide ? "1e-300" : "1e-30"}};
    const int tail = rate;
    std::vector<std::string> args = options(controls);
    args.insert(args.end(), {"-c", std::to_string(tail)});
    const Signal output = process(input, args);
    expectSameBits(output, direct(input, controls, defaultBlock, tail));

    auto plain = initialised(controls);
    Signal withoutModes = test::run(*plain, input, defaultBlock);
    const Signal plainTail = test::run(*plain, Signal(std::size_t(tail), FAUSTFLOAT(0)), defaultBlock);
    withoutModes.insert(withoutModes.end(), plainTail.begin(), plainTail.end());
    EXPECT_NE(output, withoutModes);
}

// A control-sequence file: time stamps in hexadecimal seconds and 2^-32 fractions, counted from
// the first change (the comment and the blank line before it are no time origin). Each change
// applies once, from the first block that starts at or after its time; 75-sample blocks put the
// change at a quarter of a second on a block boundary at both design rates, 64-sample blocks
// inside a block. A change dated after the end is reported, not applied.
TEST_F(HostProgram, ControlSequenceAppliesFromTheFirstBlockAtOrAfterItsTime)
{
    std::ofstream(dir / "controls.txt") << "# recorded\n"
                                           "\n"
                                           "e45377aa.00000000 /Magnora/ON f 1\n"
                                           "e45377aa.00000000 gain f 2\n"
                                           "e45377aa.40000000 drive f 0.9\n"
                                           "e45377aa.40000001 tapehiss i 1\n"
                                           "e45377b0.00000000 /Magnora/drive f 0.1\n";
    struct Change {
        double at;  // in samples
        const char* label;
        FAUSTFLOAT value;
    };
    const double quarter = rate / 4;
    const Change changes[] = {{0, "ON", 1},
                              {0, "gain", 2},
                              {quarter, "drive", FAUSTFLOAT(0.9)},
                              {quarter + rate / 4294967296.0, "tapehiss", 1}};
    const Signal input = testSignal(std::size_t(quarter) + 2000, 330.0, 2500.0);
    writeSound(dir / "in.wav", input);
    for (const int block : {defaultBlock, 75}) {
        SCOPED_TRACE(block);
        const Result r = run({"-ct", path("controls.txt"), "-bs", std::to_string(block),
                              path("in.wav"), path("out.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "controls.txt:4: warning: gain 2 is outside its range 0..1")) << r.err;
        EXPECT_TRUE(contains(r.err, "not applied: 1 (the first on line 7)")) << r.err;

        auto d = initialised({});
        Signal expected;
        std::size_t next = 0;
        for (std::size_t start = 0; start < input.size(); start += std::size_t(block)) {
            for (; next < std::size(changes) && changes[next].at <= double(start); ++next) {
                d->setZone(changes[next].label, changes[next].value);
            }
            const std::size_t n = std::min<std::size_t>(std::size_t(block), input.size() - start);
            const Signal out = underHostModes(*d, Signal(input.begin() + long(start), input.begin() + long(start + n)), block);
            expected.insert(expected.end(), out.begin(), out.end());
        }
        expectSameBits(readSound(dir / "out.wav").samples, expected);
    }
}

// Every argument is checked before any file is opened, and every file before the output is
// touched: each case ends with its status and a message naming what is wrong, and leaves the
// files as they were: the existing output unchanged, no temporary file, nothing new.
TEST_F(HostProgram, BadInvocationsChangeNoFile)
{
    writeSound(dir / "good.wav", testSignal(100, 440.0, 880.0));
    std::ofstream(dir / "old.wav") << "previous output";
    std::ofstream(dir / "text.txt") << "not a sound file\n";
    std::ofstream(dir / "empty.wav");
    fs::create_directory(dir / "folder");
    fs::create_hard_link(dir / "good.wav", dir / "hardlink.wav");
    fs::create_symlink(dir / "good.wav", dir / "symlink.wav");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);

    const std::string good = path("good.wav"), old = path("old.wav");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        // The command line: status 2 and the usage.
        {{good, old, "-drive"}, 2, {"-drive: the value is missing"}},
        {{good, old, "-ct"}, 2, {"-ct: the value is missing"}},
        {{"-bs", "0", good, old}, 2, {"-bs: 0 is out of range 1..8192"}},
        {{"-bs", "8193", good, old}, 2, {"-bs: 8193 is out of range"}},
        {{"-bs", "-1", good, old}, 2, {"-bs: -1 is out of range"}},
        {{"-bs", "abc", good, old}, 2, {"-bs: 'abc' is not a whole number"}},
        {{"-bs", "nan", good, old}, 2, {"-bs: 'nan' is not a whole number"}},
        {{"-bs", "1e3", good, old}, 2, {"-bs: '1e3' is not a whole number"}},
        {{"-bs", "5000000000", good, old}, 2, {"-bs: 5000000000 is out of range"}},
        {{"-c", "100000001", good, old}, 2, {"-c: 100000001 is out of range 0..100000000"}},
        {{"-c", "-5", good, old}, 2, {"-c: -5 is out of range"}},
        {{"-drive", "abc", good, old}, 2, {"-drive: 'abc' is not a finite number"}},
        {{"-drive", "0,8", good, old}, 2, {"-drive: '0,8' is not a finite number"}},
        {{"-gain", "5%", good, old}, 2, {"-gain: '5%' is not a finite number"}},
        {{"-drive", "nan", good, old}, 2, {"-drive: 'nan' is not a finite number"}},
        {{"-drive", "inf", good, old}, 2, {"-drive: 'inf' is not a finite number"}},
        {{"-drive", "1e999", good, old}, 2, {"-drive: '1e999' is not a finite number"}},
        {{"-drive", " 1", good, old}, 2, {"-drive: ' 1' is not a finite number"}},
        {{"-drive", "", good, old}, 2, {"-drive: '' is not a finite number"}},
        {{"-drvie", "0.7", good, old}, 2, {"unknown option -drvie"}},
        {{"-rc", "1", good, old}, 2, {"unknown option -rc"}},
        {{good, old, path("third.wav")}, 2, {"one file name too many: " + path("third.wav")}},
        {{good}, 2, {"the output file name is missing"}},
        {{}, 2, {"the input and output file names are missing"}},
        // The control-sequence file: status 3.
        {{"-ct", path("missing.txt"), good, old}, 3, {"cannot read " + path("missing.txt"), "No such file"}},
        {{"-ct", path("folder"), good, old}, 3, {"cannot read " + path("folder"), "Is a directory"}},
        // The input: status 4.
        {{path("missing.wav"), old}, 4, {"cannot open " + path("missing.wav"), "No such file"}},
        {{path("text.txt"), old}, 4, {path("text.txt") + " is not a sound file"}},
        {{path("empty.wav"), old}, 4, {path("empty.wav") + " is not a sound file"}},
        {{path("folder"), old}, 4, {path("folder") + " is a directory"}},
        {{good, good}, 4, {"the input and the output are the same file"}},
        {{good, path("hardlink.wav")}, 4, {"the input and the output are the same file"}},
        {{good, path("symlink.wav")}, 4, {"the input and the output are the same file"}},
        // The output: status 5.
        {{good, path("nowhere/out.wav")}, 5, {"cannot write " + path("nowhere/out.wav"), "No such file"}},
        {{good, path("folder")}, 5, {path("folder") + " is a directory"}},
        {{good, path("fifo")}, 5, {path("fifo") + " is not a regular file"}},
    };
    const auto before = snapshot();
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.args) name += " " + a;
        SCOPED_TRACE(name);
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        for (const std::string& w : c.words) EXPECT_TRUE(contains(r.err, w)) << r.err;
        EXPECT_EQ(contains(r.err, "usage: "), c.status == 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(snapshot(), before);
    }
}

// A control-sequence file is read whole before any sound file is opened: a bad line is an error
// with its line number, never skipped, and nothing is written.
TEST_F(HostProgram, BadControlSequenceLinesChangeNoFile)
{
    writeSound(dir / "in.wav", testSignal(100, 440.0, 880.0));
    std::ofstream(dir / "out.wav") << "previous output";
    struct Case {
        const char* text;
        const char* words;
    };
    const Case cases[] = {
        {"zz.00000000 drive f 1\n", "controls.txt:1: 'zz.00000000' is not a time stamp"},
        {"e45377aa drive f 1\n", "controls.txt:1: 'e45377aa' is not a time stamp"},
        {"e45377aa.4 drive f 1\n", "controls.txt:1: 'e45377aa.4' is not a time stamp"},
        {"1e45377aa.00000000 drive f 1\n", "controls.txt:1: '1e45377aa.00000000' is not a time stamp"},
        {"e45377aa.00000000 drive f\n", "controls.txt:1: expected"},
        {"e45377aa.00000000 drive f 1 2\n", "controls.txt:1: expected"},
        {"e45377aa.00000000 ON f 1\ne45377aa.00000000 driev f 1\n", "controls.txt:2: unknown control 'driev'"},
        {"e45377aa.00000000 drive f abc\n", "controls.txt:1: 'abc' is not a finite number"},
        {"e45377aa.00000000 drive f nan\n", "controls.txt:1: 'nan' is not a finite number"},
        {"e45377aa.00000000 ON i 1.5\n", "controls.txt:1: '1.5' is not a whole number"},
        {"e45377aa.00000000 drive d 1\n", "controls.txt:1: the type 'd' is neither f nor i"},
        {"# c\n\ne45377aa.40000000 drive f 1\ne45377aa.00000000 gain f 1\n",
         "controls.txt:4: the time is earlier than that of line 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(dir / "controls.txt") << c.text;
        const auto before = snapshot();
        const Result r = run({"-ct", path("controls.txt"), path("in.wav"), path("out.wav")});
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(contains(r.err, c.words)) << r.err;
        EXPECT_EQ(snapshot(), before);
    }
}

// Channel 1 of a file with any number of channels is processed, at the file's own rate, which
// init receives; a note says so. One channel comes out.
TEST_F(HostProgram, FirstChannelOfAnyChannelCount)
{
    constexpr int fileRate = 96000;
    const Signal first = testSignal(500, 440.0, 1800.0);
    const Controls controls{{"ON", "1"}, {"tapehiss", "0.3"}};
    for (const int channels : {2, 300}) {
        SCOPED_TRACE(channels);
        Signal interleaved(first.size() * std::size_t(channels), FAUSTFLOAT(0.25));
        for (std::size_t i = 0; i < first.size(); ++i) interleaved[i * std::size_t(channels)] = first[i];
        writeSound(dir / "in.wav", interleaved, channels, floatWav, fileRate);
        std::vector<std::string> args = options(controls);
        args.insert(args.end(), {path("in.wav"), path("out.wav")});
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "has " + std::to_string(channels) + " channels: channel 1 is processed")) << r.err;
        const Sound out = readSound(dir / "out.wav");
        EXPECT_EQ(out.info.channels, 1);
        EXPECT_EQ(out.info.samplerate, fileRate);
        expectSameBits(out.samples, direct(first, controls, defaultBlock, 0, fileRate));
    }
}

// Integer formats clip at full scale instead of wrapping, and the program says how many samples
// it clipped and how high the output peaks: counted here on the class driven directly with the
// samples the program reads. FLAC holds every sample too, clipped.
TEST_F(HostProgram, BoundedFormatsClipAndSaySo)
{
    struct Case {
        const char* name;
        int format;
        int bits;
    };
    const Case cases[] = {
        {"WAV 8-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8},
        {"WAV 16-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16},
        {"WAV 24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24},
        {"WAV 32-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 32},
        {"FLAC 16-bit", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSound(dir / "in.flac", testSignal(3000, 200.0, 1200.0), 1, c.format);
        std::ofstream(dir / "out.flac") << "previous output";
        const Result r = run({path("in.flac"), path("out.flac")});
        ASSERT_EQ(r.status, 0) << r.err;

        const Signal expected = direct(readSound(dir / "in.flac").samples, {});
        long long clipped = 0;
        double peak = 0;
        for (FAUSTFLOAT v : expected) {
            clipped += std::fabs(v) > 1;
            peak = std::max(peak, std::fabs(double(v)));
        }
        ASSERT_GT(clipped, 0);
        char level[32];
        std::snprintf(level, sizeof level, "%+.2f dBFS", 20 * std::log10(peak));
        EXPECT_TRUE(contains(r.err, std::to_string(clipped) + " samples beyond full scale were clipped")) << r.err;
        EXPECT_TRUE(contains(r.err, level)) << r.err;

        const Sound out = readSound(dir / "out.flac");
        EXPECT_EQ(out.info.format, c.format);
        ASSERT_EQ(out.samples.size(), expected.size());
        const double scale = std::ldexp(1.0, c.bits - 1);
        const auto fullScale = FAUSTFLOAT((scale - 1) / scale);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (expected[i] > 1) {
                ASSERT_EQ(out.samples[i], fullScale) << "sample " << i;
            } else if (expected[i] < -1) {
                ASSERT_EQ(out.samples[i], FAUSTFLOAT(-1)) << "sample " << i;
            }
        }
    }
}

// NaN has no integer value: bounded formats get 0 instead, and the program counts them.
TEST_F(HostProgram, NanBecomesZeroInBoundedFormats)
{
    writeSound(dir / "in.wav", testSignal(1000, 200.0, 1200.0), 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // A drive this far beyond its range overflows the saturator: the output turns NaN.
    const Controls controls{{"ON", "1"}, {"drive", "1e30"}};
    const Signal expected = direct(readSound(dir / "in.wav").samples, controls);
    const auto nans = std::count_if(expected.begin(), expected.end(), [](FAUSTFLOAT v) { return std::isnan(v); });
    ASSERT_GT(nans, 900);

    std::vector<std::string> args = options(controls);
    args.insert(args.end(), {path("in.wav"), path("out.wav")});
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, std::to_string(nans) + " NaN samples were written as 0")) << r.err;
    const Signal out = readSound(dir / "out.wav").samples;
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (std::isnan(expected[i])) {
            EXPECT_EQ(test::bits(out[i]), test::bits(FAUSTFLOAT(0))) << "sample " << i;
        }
    }
}

// A file-size limit on the process stands for a full disk: the writes fail, the run stops with
// status 5, the existing output stays and the temporary file goes.
TEST_F(HostProgram, FullDiskLeavesTheOutputAsItWas)
{
    writeSound(dir / "in.wav", testSignal(20000, 200.0, 1200.0));
    std::ofstream(dir / "out.wav") << "previous output";
    const auto before = snapshot();
    const Result r = run({path("in.wav"), path("out.wav")}, 32768);
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(contains(r.err, "cannot write " + path("out.wav"))) << r.err;
    EXPECT_TRUE(contains(r.err, "File too large")) << r.err;
    EXPECT_EQ(snapshot(), before);
}

// SIGINT or SIGTERM during a run: it stops with 128 plus the signal's number, the existing output
// stays and the temporary file goes. The run is far longer than the test waits: it is sent the
// signal as soon as its temporary file has a header.
TEST_F(HostProgram, SignalLeavesTheOutputAsItWas)
{
    writeSound(dir / "in.wav", testSignal(1000, 200.0, 1200.0));
    std::ofstream(dir / "out.wav") << "previous output";
    const auto before = snapshot();
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const pid_t pid = start({"-bs", "1", "-c", "100000000", path("in.wav"), path("out.wav")});
        bool started = false;
        while (!started && waitpid(pid, nullptr, WNOHANG) == 0) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                if (!before.contains(entry.path().string()) && entry.file_size() > 0) started = true;
            }
            if (!started) usleep(1000);
        }
        ASSERT_TRUE(started) << "the run ended before writing";
        kill(pid, signal);
        const Result r = finish(pid);
        EXPECT_EQ(r.status, 128 + signal);
        EXPECT_TRUE(contains(r.err, signal == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM")) << r.err;
        EXPECT_FALSE(contains(r.err, "%")) << "a progress line on a file: " << r.err;
        EXPECT_EQ(snapshot(), before);
    }
}

// An existing output is replaced whole, keeping its permissions; one named through a symbolic
// link is replaced where the link points, and the link stays.
TEST_F(HostProgram, ReplacesAnExistingOutputInPlace)
{
    const Signal input = testSignal(500, 440.0, 880.0);
    writeSound(dir / "in.wav", input);
    fs::create_directory(dir / "takes");
    std::ofstream(dir / "takes" / "out.wav") << "previous output";
    fs::permissions(dir / "takes" / "out.wav", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(dir / "takes" / "out.wav", dir / "latest.wav");

    const Result r = run({path("in.wav"), path("latest.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "latest.wav"));
    expectSameBits(readSound(dir / "takes" / "out.wav").samples, direct(input, {}));
    EXPECT_EQ(fs::status(dir / "takes" / "out.wav").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "takes"), fs::directory_iterator()), 1);
}

// -h lists every option with its range and default, on standard output.
TEST_F(HostProgram, HelpListsEveryOption)
{
    const Result r = run({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::pair<const char*, const char*> lines[] = {
        {"-on VALUE", "0 or 1 (off or on), default 0"},
        {"-drive VALUE", "0 .. 1, default 0.5"},
        {"-flutterdepth VALUE", "0 .. 3, default 0"},
        {"-flutterfreq VALUE", "4 .. 60, default 4"},
        {"-gain VALUE", "0 .. 1, default 0.5"},
        {"-speed VALUE", "0 or 1 (off or on), default 0"},
        {"-tapehiss VALUE", "0 .. 1, default 0"},
        {"-tapetype VALUE", "0 .. 1, default 0"},
        {"-wowdepth VALUE", "0 .. 0.03, default 0"},
        {"-wowfreq VALUE", "0 .. 4, default 0"},
        {"-bs N", "1 .. 8192, default 64"},
        {"-c N", "0 .. 100000000, default 0"},
        {"-ct FILE", "control sequence"},
    };
    for (const auto& [option, text] : lines) {
        const std::size_t at = r.out.find(std::string("  ") + option);
        ASSERT_NE(at, std::string::npos) << option << " in:\n" << r.out;
        EXPECT_TRUE(contains(r.out.substr(at, r.out.find('\n', at) - at), text)) << option;
    }
}

}  // namespace
