// The file program of this configuration, run as a user runs it: its output against the class
// driven directly under the hosts' floating-point modes, bit for bit; the golden runs of the
// configuration; and what it does with bad arguments and files, a full disk and a signal.
#include "host_program.h"

namespace host_test {
namespace {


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

// Options may follow the file names, in their short or long forms; the output is written whatever
// the order.
TEST_F(HostProgram, OptionsAfterTheFileNames)
{
    const Signal input = testSignal(1000, 440.0, 880.0);
    writeSound(dir / "in.wav", input);
    const std::vector<std::string> forms[] = {
        {path("in.wav"), "-on", "1", path("out.wav"), "-bs", "100", "-c", "150"},
        {path("in.wav"), "-on", "1", path("out.wav"), "--buffer-size", "100", "--continue", "150"},
    };
    for (const auto& args : forms) {
        SCOPED_TRACE(args[4]);
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        expectSameBits(readSound(dir / "out.wav").samples, direct(input, {{"ON", "1"}}, 100, 150));
    }
}

// Option values reach the zones unclamped, with a warning: "drive" 2 is not "drive" 1. The largest
// value of the sample type, as the warnings print it, is a value too.
TEST_F(HostProgram, OutOfRangeValueIsTakenAsGivenWithAWarning)
{
    const Signal input = testSignal(3000, 150.0, 900.0);
    writeSound(dir / "in.wav", input);
    const std::string largest = sizeof(FAUSTFLOAT) == 8 ? "1.7976931348623157e+308" : "3.4028235e+38";
    const Controls cases[] = {{{"ON", "1"}, {"drive", "2"}}, {{"ON", "1"}, {"gain", largest}}};
    for (const Controls& controls : cases) {
        const auto& [label, value] = controls[1];
        SCOPED_TRACE(label);
        std::vector<std::string> args = options(controls);
        args.insert(args.end(), {path("in.wav"), path("out.wav")});
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "warning: -" + label + " " + value + " is outside its range")) << r.err;
        expectSameBits(readSound(dir / "out.wav").samples, direct(input, controls));
    }
    EXPECT_NE(direct(input, cases[0]), direct(input, {{"ON", "1"}, {"drive", "1"}}));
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

// The hosts' modes, told apart: the Max objects (mac48, win44) switch on denormals-are-zero as well
// as flush-to-zero, the VST plug-in (vst44) flush-to-zero alone. After one tiny normal sample,
// subnormal ones: the input high-pass adds each to its normal state, which it changes unless
// denormals-are-zero counts it as zero. "drive" 80 (about e^80) lifts the result into plain view.
TEST_F(HostProgram, SubnormalInputUnderTheHostsModes)
{
    using magnora::denormalsAreZero, magnora::flushToZero;
    const unsigned modes = std::string(MAGNORA_CONFIGURATION) == "vst44" ? flushToZero : flushToZero | denormalsAreZero;
    const bool wide = sizeof(FAUSTFLOAT) == 8;
    Signal input = testSignal(2000, 300.0, 2000.0, wide ? 1e-308 : 1e-38);
    input[0] = FAUSTFLOAT(wide ? 1e-300 : 1e-36);
    ASSERT_EQ(std::fpclassify(input[100]), FP_SUBNORMAL);
    writeSound(dir / "in.wav", input);
    const Result r = run({"-drive", "80", path("in.wav"), path("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;

    const auto classUnder = [&](unsigned m) {
        auto d = initialised({{"drive", "80"}});
        return underHostModes(*d, input, defaultBlock, m);
    };
    const Signal expected = classUnder(modes);
    expectSameBits(readSound(dir / "out.wav").samples, expected);
    EXPECT_NE(expected, classUnder(modes ^ denormalsAreZero));
}

// A control-sequence file: time stamps in hexadecimal seconds and 2^-32 fractions, counted from
// the first change (the comment and the blank line before it are no time origin), in samples at
// the file's rate. Each change applies once, from the first block that starts at or after its
// time; 75-sample blocks put the change at a quarter of a second on a block boundary at both
// design rates, 64-sample blocks inside a block. A change dated after the end is reported, not
// applied.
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
    struct Case {
        int block;
        int fileRate;
    };
    for (const Case c : {Case{defaultBlock, rate}, Case{75, rate}, Case{defaultBlock, 96000}}) {
        SCOPED_TRACE(std::to_string(c.block) + " samples a block at " + std::to_string(c.fileRate) + " Hz");
        const double quarter = c.fileRate / 4;
        const Change changes[] = {{0, "ON", 1},
                                  {0, "gain", 2},
                                  {quarter, "drive", FAUSTFLOAT(0.9)},
                                  {quarter + c.fileRate / 4294967296.0, "tapehiss", 1}};
        const Signal input = testSignal(std::size_t(quarter) + 2000, 330.0, 2500.0);
        writeSound(dir / "in.wav", input, 1, floatWav, c.fileRate);
        const Result r = run({"-ct", path("controls.txt"), "-bs", std::to_string(c.block),
                              path("in.wav"), path("out.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "controls.txt:4: warning: gain 2 is outside its range 0..1")) << r.err;
        EXPECT_TRUE(contains(r.err, "not applied: 1 (the first on line 7)")) << r.err;

        auto d = initialised({}, c.fileRate);
        Signal expected;
        std::size_t next = 0;
        for (std::size_t start = 0; start < input.size(); start += std::size_t(c.block)) {
            for (; next < std::size(changes) && changes[next].at <= double(start); ++next) {
                d->setZone(changes[next].label, changes[next].value);
            }
            const std::size_t n = std::min<std::size_t>(std::size_t(c.block), input.size() - start);
            const Signal out = underHostModes(*d, Signal(input.begin() + long(start), input.begin() + long(start + n)), c.block);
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
    ASSERT_TRUE(writeFormat(dir / "vorbis.oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS, rate, testSignal(100, 440.0, 880.0)));
    ASSERT_TRUE(writeFormat(dir / "layer3.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, rate, testSignal(100, 440.0, 880.0)));
    std::ofstream(dir / "old.wav") << "previous output";
    std::ofstream(dir / "text.txt") << "not a sound file\n";
    std::ofstream(dir / "empty.wav");
    fs::create_directory(dir / "folder");
    fs::create_hard_link(dir / "good.wav", dir / "hardlink.wav");
    fs::create_symlink(dir / "good.wav", dir / "symlink.wav");
    fs::create_symlink("loop.wav", dir / "loop.wav");
    fs::create_symlink("pong.wav", dir / "ping.wav");
    fs::create_symlink("ping.wav", dir / "pong.wav");
    fs::create_symlink("nowhere/made.wav", dir / "lost.wav");
    fs::create_symlink("made.flac", dir / "flaclink.wav");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);

    const std::string good = path("good.wav"), old = path("old.wav");
    // A number beyond the sample type's largest by more than half a unit in the last place.
    const std::string beyondLargest = sizeof(FAUSTFLOAT) == 8 ? "1.8e308" : "3.5e38";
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
        {{"-drive", "1e999", good, old}, 2, {"-drive: '1e999' rounds to infinity"}},
        {{"-gain", beyondLargest, good, old}, 2, {"-gain: '" + beyondLargest + "' rounds to infinity in " + std::to_string(8 * sizeof(FAUSTFLOAT)) + "-bit samples"}},
        {{"-drive", " 1", good, old}, 2, {"-drive: ' 1' is not a finite number"}},
        {{"-drive", "", good, old}, 2, {"-drive: '' is not a finite number"}},
        {{"-drvie", "0.7", good, old}, 2, {"unknown option -drvie"}},
        {{"-rc", "1", good, old}, 2, {"unknown option -rc"}},
        {{good, old, path("third.wav")}, 2, {"one file name too many: " + path("third.wav")}},
        {{good}, 2, {"the output file name is missing"}},
        {{}, 2, {"the input and output file names are missing"}},
        {{"", old}, 2, {"the input file name is empty"}},
        {{good, ""}, 2, {"the output file name is empty"}},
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
        {{good, path("loop.wav")}, 5, {"cannot write " + path("loop.wav"), "Too many levels of symbolic links"}},
        {{good, path("ping.wav")}, 5, {"cannot write " + path("ping.wav"), "Too many levels of symbolic links"}},
        {{good, path("lost.wav")}, 5, {"cannot write " + path("lost.wav"), "No such file"}},
        // A name that says another sound format than the input's, the one written.
        {{good, path("out.flac")}, 5, {"cannot write " + path("out.flac"), ".flac says FLAC", "WAV (Microsoft)"}},
        {{good, path("out.AIFF")}, 5, {".aiff says AIFF", "WAV (Microsoft)"}},
        {{good, path("out.rf64")}, 5, {".rf64 says RF64", "WAV (Microsoft)"}},
        {{good, path("flaclink.wav")}, 5, {".flac says FLAC", "WAV (Microsoft)"}},
        // ... or another codec, where the extension names one.
        {{path("vorbis.oga"), path("out.opus")}, 5, {".opus says OGG (OGG Container format), Opus", "format, OGG (OGG Container format), Vorbis"}},
        {{path("layer3.mp3"), path("out.mp2")}, 5, {".mp2 says MPEG-1/2 Audio, MPEG Layer II", "format, MPEG-1/2 Audio, MPEG Layer III"}},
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
        {"e45377aa.00000000 drive f 1e999\n", "controls.txt:1: '1e999' rounds to infinity"},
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

// Formats that hold values up to full scale only: the program clamps the class's output there,
// where most encoders would wrap it, and says how many samples it clipped and how high the output
// peaks. A loud input (the defaults run hot) through every such format: wherever the float output
// stays beyond full scale for a while, the decoded output sits near full scale with the same sign,
// within the codec's own error. libsndfile's G.721 and G.723 ADPCM wrap near full scale by
// themselves, within range too: for those the report alone is checked.
TEST_F(HostProgram, BoundedFormatsClampAndSaySo)
{
    constexpr int fileRate = 48000;  // one that every codec takes (Opus up to 48 kHz)
    constexpr std::size_t stretch = 200;  // samples on either side that stay beyond full scale too
    const Signal loud = testSignal(19200, 20.0, 30.0);
    int checked = 0;
    for (const FileFormat& f : fileFormats(fileRate)) {
        if (!f.bounded) continue;
        SCOPED_TRACE(f.name);
        const fs::path in = dir / ("in." + f.extension), out = dir / ("out." + f.extension);
        if (!writeFormat(in, f.format, fileRate, loud)) continue;
        std::ofstream(out) << "previous output";
        const Result r = run({in.string(), out.string()});
        ASSERT_EQ(r.status, 0) << r.err;

        const Signal expected = direct(readSound(in).samples, {}, defaultBlock, 0, fileRate);
        // Clipped: those beyond full scale, and for the few encoders that wrap full scale itself,
        // those within a 16-bit step below it too.
        long long beyond = 0, nearly = 0;
        double peak = 0;
        for (FAUSTFLOAT v : expected) {
            beyond += std::fabs(v) > 1;
            nearly += std::fabs(v) > 1 - 0x1p-15;
            peak = std::max(peak, std::fabs(double(v)));
        }
        ASSERT_GT(beyond, 1000);
        const std::size_t at = r.err.find(" samples beyond full scale were clipped");
        ASSERT_NE(at, std::string::npos) << r.err;
        const long long said = std::stoll(r.err.substr(r.err.rfind(' ', at - 1) + 1));
        EXPECT_GE(said, beyond);
        EXPECT_LE(said, nearly);
        char level[32];
        std::snprintf(level, sizeof level, "%+.2f dBFS", 20 * std::log10(peak));
        EXPECT_TRUE(contains(r.err, level)) << r.err;

        const Sound decoded = readSound(out);
        EXPECT_EQ(decoded.info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), f.format);
        const int subtype = f.format & SF_FORMAT_SUBMASK;
        if (subtype == SF_FORMAT_G721_32 || subtype == SF_FORMAT_G723_24 || subtype == SF_FORMAT_G723_40) continue;
        ++checked;
        const std::size_t n = std::min(expected.size(), decoded.samples.size());
        double worst = 1;
        int beyondFullScale = 0;
        for (std::size_t i = stretch; i + stretch < n; ++i) {
            const FAUSTFLOAT sign = expected[i] > 0 ? 1 : -1;
            bool beyond = true;
            for (std::size_t j = i - stretch; beyond && j <= i + stretch; ++j) beyond = sign * expected[j] > 1;
            if (!beyond) continue;
            ++beyondFullScale;
            worst = std::min(worst, double(sign * decoded.samples[i]));
        }
        EXPECT_GT(beyondFullScale, 1000);
        EXPECT_GT(worst, 0.5);
    }
    EXPECT_GT(checked, 50);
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
    Child child;
    child.fileSizeLimit = 32768;
    const Result r = run({path("in.wav"), path("out.wav")}, child);
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(contains(r.err, "cannot write " + path("out.wav"))) << r.err;
    EXPECT_TRUE(contains(r.err, "File too large")) << r.err;
    EXPECT_EQ(snapshot(), before);
}

// A long run, stopped while its temporary file is being written: any signal whose default
// action ends a process ends the run by that signal (a shell shows 128 plus its number), the
// existing output stays and the temporary file goes. The two the program ignores (SIGPIPE,
// SIGXFSZ) leave the run going. One run lasts past the second after which a terminal would show
// its progress: on a file, it shows none. The temporary file is hidden beside the output,
// ".out.wav." and six letters or digits. The sanitizers' own handlers of fault signals are off
// here: a fault signal sent by another process is what is tested, not a fault.
TEST_F(HostProgram, AnyStopSignalLeavesTheOutputAsItWas)
{
    writeSound(dir / "in.wav", testSignal(1000, 200.0, 1200.0));
    std::ofstream(dir / "out.wav") << "previous output";
    const auto before = snapshot();
    Child child;
    child.environment = {sanitizerOptions("handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:handle_sigtrap=0")};

    // Starts the run and waits for its temporary file to have a header.
    const auto startRun = [&] {
        const pid_t pid = start({"-bs", "1", "-c", "100000000", path("in.wav"), path("out.wav")}, child);
        for (bool started = false; !started; usleep(1000)) {
            if (waitpid(pid, nullptr, WNOHANG) != 0) {
                ADD_FAILURE() << "the run ended before writing";
                return pid_t(0);
            }
            for (const auto& entry : fs::directory_iterator(dir)) {
                if (before.contains(entry.path().string()) || entry.file_size() == 0) continue;
                EXPECT_TRUE(isHiddenOutWav(entry.path().filename().string())) << entry.path();
                started = true;
            }
        }
        return pid;
    };

    std::vector<std::pair<int, std::string>> stops = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
        {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},   {SIGALRM, "SIGALRM"},
        {SIGTERM, "SIGTERM"}, {SIGSTKFLT, "SIGSTKFLT"}, {SIGXCPU, "SIGXCPU"},   {SIGVTALRM, "SIGVTALRM"},
        {SIGPROF, "SIGPROF"}, {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},     {SIGSYS, "SIGSYS"},
        {SIGRTMIN, "SIGRTMIN"}, {SIGRTMIN + 1, "SIGRTMIN+1"}, {SIGRTMAX, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)},
    };
    for (const auto& [signal, name] : stops) {
        SCOPED_TRACE(name);
        const pid_t pid = startRun();
        ASSERT_NE(pid, 0);
        // Past a second a terminal would show the progress; standard error is a file here.
        if (signal == SIGINT) usleep(1500000);
        kill(pid, signal);
        const Result r = finish(pid);
        // Ended by the signal itself, so that a calling shell script stops too.
        EXPECT_EQ(r.signal, signal);
        EXPECT_TRUE(contains(r.err, "stopped by " + name + ": " + path("out.wav") + " is left as it was")) << r.err;
        EXPECT_FALSE(contains(r.err, "%") || contains(r.err, "\r")) << "a progress line on a file: " << r.err;
        EXPECT_EQ(snapshot(), before);
    }
    for (const int ignored : {SIGPIPE, SIGXFSZ}) {
        SCOPED_TRACE(ignored);
        const pid_t pid = startRun();
        ASSERT_NE(pid, 0);
        kill(pid, ignored);
        usleep(100000);
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the run ended";
        kill(pid, SIGTERM);
        EXPECT_EQ(finish(pid).status, 128 + SIGTERM);
        EXPECT_EQ(snapshot(), before);
    }
}

// The output replaces the file its name leads to, as the shell's ">" does: an existing file whole,
// keeping its permissions; through a symbolic link, or a chain of them, the file the link names,
// created where it is not there yet. The links stay links, and no other file is left.
TEST_F(HostProgram, WritesThroughSymbolicLinks)
{
    const Signal input = testSignal(500, 440.0, 880.0);
    writeSound(dir / "in.wav", input);
    fs::create_directory(dir / "takes");
    const auto readOnlyForOthers = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // name, text
        std::string output;
        std::string written;
        bool existing;
    };
    const Case cases[] = {
        {"a file", {}, "takes/out.wav", "takes/out.wav", true},
        {"a link to a file", {{"latest.wav", "takes/out.wav"}}, "latest.wav", "takes/out.wav", true},
        {"a link to no file yet", {{"latest.wav", "takes/new.wav"}}, "latest.wav", "takes/new.wav", false},
        {"a chain to no file yet", {{"a.wav", "b.wav"}, {"b.wav", "takes/new.wav"}}, "a.wav", "takes/new.wav", false},
        {"an absolute link in another directory", {{"takes/abs.wav", path("made.wav")}}, "takes/abs.wav", "made.wav", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, text] : c.links) fs::create_symlink(text, dir / name);
        if (c.existing) {
            std::ofstream(dir / c.written) << "previous output";
            fs::permissions(dir / c.written, readOnlyForOthers);
        }
        const Result r = run({path("in.wav"), path(c.output)});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& [name, text] : c.links) EXPECT_EQ(fs::read_symlink(dir / name), text);
        expectSameBits(readSound(dir / c.written).samples, direct(input, {}));
        if (c.existing) {
            EXPECT_EQ(fs::status(dir / c.written).permissions(), readOnlyForOthers);
        }
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        }
        for (const auto& [name, text] : c.links) fs::remove(dir / name);
        fs::remove(dir / c.written);
    }
}

// A new output gets the permissions that the shell's ">" would give it: 0666 less the umask.
TEST_F(HostProgram, NewOutputFollowsTheUmask)
{
    writeSound(dir / "in.wav", testSignal(300, 440.0, 880.0));
    for (const mode_t mask : {022, 077, 002}) {
        SCOPED_TRACE(mask);
        fs::remove(dir / "out.wav");
        Child child;
        child.umask = mask;
        const Result r = run({path("in.wav"), path("out.wav")}, child);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fs::status(dir / "out.wav").permissions(), fs::perms(0666 & ~mask));
    }
}

// The longest names the system takes for the output: a file name of 255 bytes, one of multibyte
// characters, and a path of 4095 bytes, the longest a call takes. The hidden temporary name beside
// it is cut short to fit, and reached from its directory.
TEST_F(HostProgram, TakesTheLongestNamesTheSystemTakes)
{
    const Signal input = testSignal(300, 440.0, 880.0);
    writeSound(dir / "in.wav", input);
    const auto named = [](std::size_t bytes, const std::string& unit = "a") {
        std::string name;
        while (name.size() + unit.size() + 4 <= bytes) name += unit;
        return name + std::string(bytes - 4 - name.size(), 'b') + ".wav";
    };
    // Directories of 200 bytes down to the length that leaves the file name of 100.
    std::string deep = dir.string();
    const std::size_t directories = 4095 - 1 - 100;
    while (deep.size() + 201 < directories) deep += "/" + std::string(199, 'd') + "x";
    deep += "/" + std::string(directories - deep.size() - 1, 'e');
    fs::create_directories(deep);
    const std::string outputs[] = {path(named(250)), path(named(255)), path(named(254, "\xc3\xa9")), deep + "/" + named(100)};
    for (const std::string& output : outputs) {
        SCOPED_TRACE(output.size());
        const Result r = run({path("in.wav"), output});
        ASSERT_EQ(r.status, 0) << r.err;
        expectSameBits(readSound(output).samples, direct(input, {}));
        for (const auto& entry : fs::directory_iterator(fs::path(output).parent_path())) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        }
        fs::remove(output);
    }
    EXPECT_EQ(outputs[3].size(), 4095u);
}

// The output takes its name only once all of it is on the disk: the temporary file is flushed
// (fsync) before it is renamed over the output. A preloaded shim logs the calls.
TEST_F(HostProgram, OutputIsOnTheDiskBeforeItTakesItsName)
{
    writeSound(dir / "in.wav", testSignal(300, 440.0, 880.0));
    Child child;
    child.environment = withShim({{"MAGNORA_SHIM_LOG", (logs / "calls").string()}});
    const Result r = run({path("in.wav"), path("out.wav")}, child);
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<std::string> calls;
    std::istringstream log(contents(logs / "calls"));
    for (std::string line; std::getline(log, line);) calls.push_back(line);
    const std::string renamed = " " + (fs::canonical(dir) / "out.wav").string();
    const auto rename = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.starts_with("rename ") && call.ends_with(renamed);
    });
    ASSERT_NE(rename, calls.end()) << contents(logs / "calls");
    const std::string from = rename->substr(7, rename->size() - 7 - renamed.size());
    EXPECT_TRUE(isHiddenOutWav(fs::path(from).filename().string())) << from;
    EXPECT_NE(std::find(calls.begin(), rename, "fsync " + from), rename) << contents(logs / "calls");
}

// A file is the input only when both its device and its inode are the input's: a link to the
// input is refused, but shown on another device by a preloaded shim (the same inode number on
// another file system), it is another file, and is replaced.
TEST_F(HostProgram, SameInodeNumberOnAnotherDeviceIsAnotherFile)
{
    const Signal input = testSignal(300, 440.0, 880.0);
    writeSound(dir / "in.wav", input);
    fs::create_hard_link(dir / "in.wav", dir / "other.wav");
    const std::string inputFile = contents(dir / "in.wav");
    EXPECT_EQ(run({path("in.wav"), path("other.wav")}).status, 4);

    Child child;
    child.environment = withShim({{"MAGNORA_SHIM_OTHER_DEVICE", "other.wav"}});
    const Result r = run({path("in.wav"), path("other.wav")}, child);
    ASSERT_EQ(r.status, 0) << r.err;
    expectSameBits(readSound(dir / "other.wav").samples, direct(input, {}));
    EXPECT_EQ(contents(dir / "in.wav"), inputFile);
}

// A failure of the program itself exits with status 1 and leaves the files as they were: memory
// runs out (a low RLIMIT_AS) where the frames of a 1024-channel input are allocated, in blocks of
// 8192, after the output is created. The limit is the least in which the program shows its help,
// and 16 MiB more. Not under AddressSanitizer, which reserves far more address space than such
// a limit allows, and ends the run with its own report where an allocation fails.
TEST_F(HostProgram, OutOfMemoryIsAnInternalFailure)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
    constexpr rlim_t mebibyte = 1 << 20;
    constexpr int channels = 1024;
    writeSound(dir / "in.wav", Signal(16 * channels, FAUSTFLOAT(0.1)), channels);
    std::ofstream(dir / "out.wav") << "previous output";
    const auto before = snapshot();
    Child child;
    rlim_t low = 4 * mebibyte, high = 1024 * mebibyte;
    while (high - low > mebibyte) {
        child.addressSpaceLimit = (low + high) / 2;
        (run({"-h"}, child).status == 0 ? high : low) = child.addressSpaceLimit;
    }
    const std::vector<std::string> args{"-bs", "8192", path("in.wav"), path("out.wav")};
    child.addressSpaceLimit = high + 16 * mebibyte;
    const Result r = run(args, child);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "internal failure")) << r.err;
    EXPECT_EQ(snapshot(), before);

    child.addressSpaceLimit = high + 256 * mebibyte;
    EXPECT_EQ(run(args, child).status, 0);
}

// A name whose extension says the container written, in any letter case (".wav" for RF64 and
// WAVE_FORMAT_EXTENSIBLE too), or says no sound format, takes the input's format.
TEST_F(HostProgram, NameThatFitsTheFormatOrNamesNone)
{
    struct Case {
        int format;
        const char* output;
    };
    const Case cases[] = {
        {floatWav, "out"},
        {floatWav, "out.Wav"},
        {floatWav, "take.1"},
        {floatWav, "out.flac.bak"},
        {SF_FORMAT_RF64 | sampleFormat, "out.wav"},
        {SF_FORMAT_WAVEX | sampleFormat, "out.WAV"},
        {SF_FORMAT_AIFF | sampleFormat, "out.aifc"},
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "out.FLAC"},
        {SF_FORMAT_OGG | SF_FORMAT_VORBIS, "out.ogg"},
        {SF_FORMAT_OGG | SF_FORMAT_OPUS, "out.opus"},
        {SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "out.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // At 48 kHz, which Opus takes.
        ASSERT_TRUE(writeFormat(dir / "in.dat", c.format, 48000, testSignal(300, 440.0, 880.0)));
        const Result r = run({path("in.dat"), path(c.output)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readSound(dir / c.output).info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), c.format);
    }
}

// -h (-help, --help) lists every option with its range and default, on standard output.
TEST_F(HostProgram, HelpListsEveryOption)
{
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
    const Result r = run({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const auto& [option, text] : lines) {
        const std::size_t at = r.out.find(std::string("  ") + option);
        ASSERT_NE(at, std::string::npos) << option << " in:\n" << r.out;
        EXPECT_TRUE(contains(r.out.substr(at, r.out.find('\n', at) - at), text)) << option;
    }
    for (const char* form : {"-help", "--help"}) EXPECT_EQ(run({form}).out, r.out) << form;
}

// Standard output holds the help only: where it cannot be written (a full disk, a closed
// descriptor, a pipe nobody reads), the run fails with status 1 and says so.
TEST_F(HostProgram, LostHelpIsAFailure)
{
    for (const Stream stream : {Stream::fullDisk, Stream::closed, Stream::closedPipe}) {
        SCOPED_TRACE(int(stream));
        Child child;
        child.out = stream;
        const Result r = run({"-h"}, child);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "cannot write the help to standard output")) << r.err;
    }
}

// A message lost on standard error (a full disk, a closed descriptor, a pipe nobody reads) costs
// nothing: a run with a note, a warning and a report goes on, and its output is the same file.
TEST_F(HostProgram, LostMessagesCostNothing)
{
    const Signal first = testSignal(2000, 200.0, 1200.0);
    Signal stereo(2 * first.size());
    for (std::size_t i = 0; i < first.size(); ++i) stereo[2 * i] = first[i];
    writeSound(dir / "in.wav", stereo, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::vector<std::string> args{"-drive", "2", path("in.wav"), path("out.wav")};
    const Result told = run(args);
    ASSERT_EQ(told.status, 0) << told.err;
    for (const char* words : {"has 2 channels", "warning: -drive 2", "were clipped"}) {
        EXPECT_TRUE(contains(told.err, words)) << told.err;
    }
    const std::string output = contents(dir / "out.wav");
    for (Stream stream : {Stream::fullDisk, Stream::closed, Stream::closedPipe}) {
        SCOPED_TRACE(int(stream));
        fs::remove(dir / "out.wav");
        Child child;
        child.err = stream;
        EXPECT_EQ(run(args, child).status, 0);
        EXPECT_EQ(contents(dir / "out.wav"), output);
    }
}

}  // namespace
}  // namespace host_test
