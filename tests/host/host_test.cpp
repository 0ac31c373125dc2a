// The file program of this configuration, run as a user runs it: its output against the class
// driven directly under the hosts' floating-point modes, bit for bit; the golden runs of the
// configuration; and what it does with bad arguments and files, a full disk and a signal.
#include "float_modes.h"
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
    const char* const labels[10] = {"ON",    "drive",    "flutterdepth", "flutterfreq", "gain",
                                    "speed", "tapehiss", "tapetype",     "wowdepth",    "wowfreq"};
    int scenarios = 0;
    for (const auto& entry : fs::directory_iterator(MAGNORA_TEST_DATA)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("tiny_") || !name.ends_with("_hostfp")) continue;
        SCOPED_TRACE(name);
        ++scenarios;

        std::ifstream blocks(entry.path() / "blocks.txt");
        std::vector<int> sizes;
        std::vector<std::string> zoneLines;
        for (std::string line; std::getline(blocks, line);) {
            if (line.empty() || line[0] == '#') continue;
            const std::size_t space = line.find(' ');
            sizes.push_back(std::stoi(line.substr(0, space)));
            zoneLines.push_back(line.substr(space + 1));
        }
        ASSERT_GE(sizes.size(), 2u);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_EQ(zoneLines[i], zoneLines[0]);
            if (i + 1 < sizes.size()) EXPECT_EQ(sizes[i], sizes[0]); else EXPECT_LE(sizes[i], sizes[0]);
        }

        Controls controls;
        std::istringstream zones(zoneLines[0]);
        for (const char* label : labels) {
            std::string value;
            zones >> value;
            controls.emplace_back(label, value);
        }
        std::vector<std::string> args = options(controls);
        args.insert(args.end(), {"-bs", std::to_string(sizes[0])});

        const auto raw = [](const fs::path& file) {
            const std::string bytes = contents(file);
            Signal s(bytes.size() / sizeof(FAUSTFLOAT));
            std::memcpy(s.data(), bytes.data(), s.size() * sizeof(FAUSTFLOAT));
            return s;
        };
        expectSameBits(process(raw(entry.path() / "input.raw"), args), raw(entry.path() / "output.raw"));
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

}  // namespace
