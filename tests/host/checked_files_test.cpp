// The file programs' reads and writes, each checked: a write that fails anywhere (in a block or as
// the file is finished, on a full disk or past a file-size limit), a read that fails or an input
// cut short, a length the output's header cannot count, and the encoder that cannot be made safe.
// A failure leaves every file as it was; nothing is reported done that is not.
#include "host_program.h"
#include "level_report.h"

#include <limits>

namespace host_test {
namespace {

class CheckedFiles : public HostProgram {
  protected:
    // The size of the whole output of in, with this extension, in bytes, in blocks of 7 frames.
    // The input is read whole in such blocks too: no reader stops short of its own count (SDS
    // and 24-bit PAF drop a part of their last block).
    std::uintmax_t outputSize(const fs::path& in, const std::string& extension)
    {
        const fs::path whole = dir / ("whole." + extension);
        const Result r = run({"-gain", "0.05", "-bs", "7", in.string(), whole.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.err, "ended after")) << r.err;
        const std::uintmax_t size = fs::file_size(whole);
        fs::remove(whole);
        return size;
    }
};

// Every format, its output a byte short of whole and at half of it: the write that fails is the
// last one, which the encoders that buffer make as the file is closed (and libsndfile drops the
// failure there), or one in the middle. Status 5, "File too large", every file as it was.
TEST_F(CheckedFiles, FileSizeLimitShortOfTheOutputInEveryFormat)
{
    constexpr int fileRate = 48000;
    const Signal input = testSignal(9600, 300.0, 2000.0, 0.5);
    int checked = 0;
    for (const FileFormat& f : fileFormats(fileRate)) {
        SCOPED_TRACE(f.name);
        const fs::path in = dir / ("in." + f.extension), out = dir / ("out." + f.extension);
        if (!writeFormat(in, f.format, fileRate, input)) continue;
        const std::uintmax_t whole = outputSize(in, f.extension);
        std::ofstream(out) << "previous output";
        const auto before = snapshot();
        for (const std::uintmax_t limit : {whole - 1, whole / 2}) {
            SCOPED_TRACE(limit);
            Child child;
            child.fileSizeLimit = limit;
            const Result r = run({"-gain", "0.05", "-bs", "7", in.string(), out.string()}, child);
            EXPECT_EQ(r.status, 5);
            EXPECT_TRUE(contains(r.err, "cannot write " + out.string() + ": File too large")) << r.err;
            EXPECT_EQ(snapshot(), before);
        }
        fs::remove(in);
        fs::remove(out);
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

// A full file system, one page too small for the output: the same in formats that write at the
// close (GSM, FLAC, Vorbis, MP3) and one that does not. Where the test can mount one.
TEST_F(CheckedFiles, FullFileSystemLeavesTheOutputAsItWas)
{
    constexpr int fileRate = 48000;
    constexpr std::size_t page = 4096;
    const Signal input = testSignal(96000, 300.0, 2000.0, 0.5);
    const std::pair<int, const char*> formats[] = {
        {SF_FORMAT_WAV | SF_FORMAT_GSM610, "wav"}, {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "flac"},
        {SF_FORMAT_OGG | SF_FORMAT_VORBIS, "ogg"}, {SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "mp3"},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "wav"},
    };
    for (const auto& [format, extension] : formats) {
        SCOPED_TRACE(format);
        const fs::path in = dir / (std::string("in.") + extension);
        ASSERT_TRUE(writeFormat(in, format, fileRate, input));
        const std::uintmax_t whole = outputSize(in, extension);
        const fs::path full = dir / "full";
        fs::create_directory(full);
        {
            // The previous output takes a page; the temporary file lacks one.
            SmallFileSystem small;
            std::string why;
            if (!small.mount(full, page + (whole + page - 1) / page * page - page, why)) GTEST_SKIP() << why;
            const fs::path out = full / (std::string("out.") + extension);
            std::ofstream(out) << "previous output";
            const Result r = run({"-gain", "0.05", "-bs", "7", in.string(), out.string()});
            EXPECT_EQ(r.status, 5);
            EXPECT_TRUE(contains(r.err, "cannot write " + out.string() + ": No space left on device")) << r.err;
            EXPECT_EQ(contents(out), "previous output");
            EXPECT_EQ(std::distance(fs::directory_iterator(full), fs::directory_iterator()), 1);
        }
        fs::remove(full);
        fs::remove(in);
    }
}

// The finished file is read back before it takes the output's name: a header that does not count
// the frames written, or a read that fails there, stops the run. A preloaded shim changes the
// data size that the temporary file's header gives as it is read (40000 bytes, 0x9c40, to 0x4c40),
// or fails the read.
TEST_F(CheckedFiles, FinishedFileIsReadBackBeforeItTakesItsName)
{
    writeSound(dir / "in.wav", testSignal(20000, 300.0, 2000.0, 0.5), 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::ofstream(dir / "out.wav") << "previous output";
    const auto before = snapshot();
    const std::pair<std::string, std::string> faults[] = {
        {"MAGNORA_SHIM_BYTE", ".out.wav.*:41:" + std::to_string(0x4c)},
        {"MAGNORA_SHIM_READ_ERROR", ".out.wav.*:0"},
    };
    const std::string said[] = {"its header counts 9760 frames instead of the 20000 written",
                                "cannot read it back: Input/output error"};
    for (std::size_t i = 0; i < std::size(faults); ++i) {
        SCOPED_TRACE(faults[i].first);
        Child child;
        child.environment = withShim({faults[i]});
        const Result r = run({path("in.wav"), path("out.wav")}, child);
        EXPECT_EQ(r.status, 5);
        EXPECT_TRUE(contains(r.err, "cannot write " + path("out.wav") + ": " + said[i])) << r.err;
        EXPECT_EQ(snapshot(), before);
    }
}

// An output longer than its format's header can count is refused before anything is written,
// naming the limit and the length asked: SDS counts frames in 21 bits, VOC its data bytes in 24. A
// length just within the limit is written, and read back whole.
TEST_F(CheckedFiles, OutputTooLongForItsFormatIsRefusedUpFront)
{
    struct Case {
        int format;
        const char* extension;
        const char* tail;
        std::vector<std::string> words;  // none: written
    };
    const Case cases[] = {
        {SF_FORMAT_SDS | SF_FORMAT_PCM_16, "sds", "3000000", {"3001000 frames", "2097151"}},
        {SF_FORMAT_SDS | SF_FORMAT_PCM_16, "sds", "2096151", {}},
        {SF_FORMAT_VOC | SF_FORMAT_PCM_U8, "voc", "17000000", {"17001000 frames"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + " -c " + c.tail);
        const fs::path in = dir / (std::string("in.") + c.extension), out = dir / (std::string("out.") + c.extension);
        ASSERT_TRUE(writeFormat(in, c.format, rate, testSignal(1000, 300.0, 2000.0, 0.5)));
        std::ofstream(out) << "previous output";
        const auto before = snapshot();
        const Result r = run({"-gain", "0.05", "-c", c.tail, in.string(), out.string()});
        if (c.words.empty()) {
            ASSERT_EQ(r.status, 0) << r.err;
            const Sound written = readSound(out);
            EXPECT_EQ(written.info.frames, 1000 + std::stoll(c.tail));
            continue;
        }
        EXPECT_EQ(r.status, 5);
        for (const std::string& w : c.words) EXPECT_TRUE(contains(r.err, w)) << r.err;
        EXPECT_EQ(snapshot(), before);
    }
}

// libsndfile's ALAC encoder keeps an unchecked scratch file of its own: ALAC outputs are refused
// before anything is made, the scratch file included.
TEST_F(CheckedFiles, AlacOutputIsRefused)
{
    const fs::path scratch = dir / "scratch";
    fs::create_directory(scratch);
    ASSERT_TRUE(writeFormat(dir / "in.caf", SF_FORMAT_CAF | SF_FORMAT_ALAC_16, rate, testSignal(3000, 300.0, 2000.0, 0.5)));
    std::ofstream(dir / "out.caf") << "previous output";
    const auto before = snapshot();
    Child child;
    child.environment = {{"TMPDIR", scratch.string()}};
    const Result r = run({path("in.caf"), path("out.caf")}, child);
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(contains(r.err, "cannot write " + path("out.caf") + ": libsndfile's ALAC encoder")) << r.err;
    EXPECT_EQ(snapshot(), before);
}

// A read that fails (EIO, from a preloaded shim a third into the file) is a failure of the input
// in every format, MPEG included, whose decoder would take it for the end: status 4, every file
// as it was. So is a FLAC file cut in half, whose decoder loses its sync.
TEST_F(CheckedFiles, ReadErrorIsAnInputFailure)
{
    const Signal input = testSignal(48000, 300.0, 2000.0, 0.5);
    const std::pair<int, const char*> formats[] = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "wav"}, {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "flac"},
        {SF_FORMAT_OGG | SF_FORMAT_VORBIS, "ogg"}, {SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "mp3"},
    };
    for (const auto& [format, extension] : formats) {
        SCOPED_TRACE(extension);
        const std::string name = std::string("in.") + extension;
        const fs::path in = dir / name, out = dir / (std::string("out.") + extension);
        ASSERT_TRUE(writeFormat(in, format, rate, input));
        std::ofstream(out) << "previous output";
        const auto before = snapshot();
        Child child;
        child.environment = withShim({{"MAGNORA_SHIM_READ_ERROR", name + ":" + std::to_string(fs::file_size(in) / 3)}});
        const Result r = run({in.string(), out.string()}, child);
        EXPECT_EQ(r.status, 4);
        EXPECT_TRUE(contains(r.err, "cannot read " + in.string() + ": Input/output error")) << r.err;
        EXPECT_EQ(snapshot(), before);
        fs::remove(in);
        fs::remove(out);
    }

    ASSERT_TRUE(writeFormat(dir / "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, rate, input));
    fs::resize_file(dir / "in.flac", fs::file_size(dir / "in.flac") / 2);
    const auto before = snapshot();
    const Result r = run({path("in.flac"), path("out.flac")});
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(contains(r.err, "cannot read " + path("in.flac")) && contains(r.err, "lost sync")) << r.err;
    EXPECT_EQ(snapshot(), before);
}

// An input cut short while it is read (by another program: a preloaded shim cuts it to a quarter
// as the read passes that point) is said, with both counts; what was read is written.
TEST_F(CheckedFiles, InputCutWhileReadIsSaid)
{
    constexpr int frames = 20000;
    writeSound(dir / "in.wav", testSignal(frames, 300.0, 2000.0, 0.5), 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::uintmax_t quarter = fs::file_size(dir / "in.wav") / 4;
    Child child;
    child.environment = withShim({{"MAGNORA_SHIM_CUT", "in.wav:" + std::to_string(quarter) + ":" + std::to_string(quarter)}});
    const Result r = run({path("in.wav"), path("out.wav")}, child);
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound out = readSound(dir / "out.wav");
    ASSERT_LT(out.info.frames, frames / 4);
    EXPECT_TRUE(contains(r.err, "warning: " + path("in.wav") + " ended after " + std::to_string(out.info.frames)
                                    + " of the " + std::to_string(frames) + " frames its header counts")) << r.err;
}

// The clamp of bounded formats: full scale itself is no clip, one step beyond it is; a NaN is
// replaced by 0 and counted as that alone; the peak is that of the class's output, NaN aside.
TEST(LevelReport, CountsWhatTheClampChanges)
{
    using magnora::host::LevelReport, magnora::host::SampleRange;
    constexpr FAUSTFLOAT one = 1, beyond = std::nextafter(one, FAUSTFLOAT(2));
    constexpr SampleRange fullScale{-1, 1};
    struct Case {
        FAUSTFLOAT in;
        FAUSTFLOAT out;
        long long clipped;
        long long replaced;
    };
    const Case cases[] = {
        {1, 1, 0, 0},  {-1, -1, 0, 0}, {beyond, 1, 1, 0}, {-beyond, -1, 1, 0},
        {std::numeric_limits<FAUSTFLOAT>::quiet_NaN(), 0, 0, 1}, {-std::numeric_limits<FAUSTFLOAT>::infinity(), -1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        LevelReport report;
        FAUSTFLOAT sample = c.in;
        report.clamp(&sample, 1, fullScale);
        EXPECT_EQ(test::bits(sample), test::bits(c.out));
        EXPECT_EQ(report.clipped, c.clipped);
        EXPECT_EQ(report.replaced, c.replaced);
        EXPECT_EQ(report.peak, std::isnan(c.in) ? 0 : std::fabs(double(c.in)));
    }
}

}  // namespace
}  // namespace host_test
