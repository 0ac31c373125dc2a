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
// header of the temporary file as it is read, or fails the read: a WAV data size of 40000 bytes
// (0x9c40) read as 0x4c40, fewer frames than written; a FLAC STREAMINFO whose total samples
// (libsndfile's count, which no file length cuts; their low bytes are bytes 24 and 25 of the
// file) count 4089 more than written, one beyond the padding of a last block. That largest
// padding itself passes: 8179 frames of IMA ADPCM in WAV (8178 read and one of tail) fill 3
// blocks of 4089, and libsndfile counts all 12267.
TEST_F(CheckedFiles, FinishedFileIsReadBackBeforeItTakesItsName)
{
    constexpr sf_count_t beyondPadding = 20000 + 4089;  // the frames written, a padding and one
    struct Case {
        const char* name;
        int format;
        const char* extension;
        int frames;
        std::vector<std::string> args;  // before the file names
        std::vector<std::pair<std::string, std::string>> shim;
        std::string said;    // empty: written
        sf_count_t counted;  // the header's frames, where written
    };
    const Case cases[] = {
        {"a WAV header that counts fewer frames", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "wav", 20000, {},
         {{"MAGNORA_SHIM_BYTE", ".out.wav.*:41:" + std::to_string(0x4c)}},
         "its header counts 9760 frames instead of the 20000 written", 0},
        {"a read that fails", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "wav", 20000, {},
         {{"MAGNORA_SHIM_READ_ERROR", ".out.wav.*:0"}}, "cannot read it back: Input/output error", 0},
        {"a FLAC header that counts a last block's padding and a frame more", SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
         "flac", 20000, {},
         {{"MAGNORA_SHIM_BYTE", ".out.flac.*:24:" + std::to_string(beyondPadding >> 8 & 0xff) + ":"
                                    + std::to_string(beyondPadding & 0xff)}},
         "its header counts 24089 frames instead of the 20000 written", 0},
        {"IMA ADPCM's largest padding", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, "wav", 8178, {"-c", "1"}, {}, "", 12267},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir / (std::string("in.") + c.extension), out = dir / (std::string("out.") + c.extension);
        ASSERT_TRUE(writeFormat(in, c.format, rate, testSignal(std::size_t(c.frames), 300.0, 2000.0, 0.5)));
        std::ofstream(out) << "previous output";
        const auto before = snapshot();
        Child child;
        if (!c.shim.empty()) child.environment = withShim(c.shim);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {in.string(), out.string()});
        const Result r = run(args, child);
        if (c.said.empty()) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(readSound(out).info.frames, c.counted);
        } else {
            EXPECT_EQ(r.status, 5);
            EXPECT_TRUE(contains(r.err, "cannot write " + out.string() + ": " + c.said)) << r.err;
            EXPECT_EQ(snapshot(), before);
        }
        fs::remove(in);
        fs::remove(out);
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
// before anything is made, the scratch file included, in each width libsndfile writes.
TEST_F(CheckedFiles, AlacOutputIsRefused)
{
    const fs::path scratch = dir / "scratch";
    fs::create_directory(scratch);
    for (const int width : {SF_FORMAT_ALAC_16, SF_FORMAT_ALAC_20, SF_FORMAT_ALAC_24, SF_FORMAT_ALAC_32}) {
        SCOPED_TRACE(width);
        ASSERT_TRUE(writeFormat(dir / "in.caf", SF_FORMAT_CAF | width, rate, testSignal(3000, 300.0, 2000.0, 0.5)));
        std::ofstream(dir / "out.caf") << "previous output";
        const auto before = snapshot();
        Child child;
        child.environment = {{"TMPDIR", scratch.string()}};
        const Result r = run({path("in.caf"), path("out.caf")}, child);
        EXPECT_EQ(r.status, 5);
        EXPECT_TRUE(contains(r.err, "cannot write " + path("out.caf") + ": libsndfile's ALAC encoder")) << r.err;
        EXPECT_EQ(snapshot(), before);
    }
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

// An input cut short while it is read (by another program: a preloaded shim cuts it as the read
// passes a quarter of it) is said, with both counts; what was read is written. Cut to a quarter,
// the read stops within the block it was in then; cut by its last frame alone, one frame short.
TEST_F(CheckedFiles, InputCutWhileReadIsSaid)
{
    constexpr sf_count_t frames = 20000;
    writeSound(dir / "in.wav", testSignal(frames, 300.0, 2000.0, 0.5), 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string input = contents(dir / "in.wav");
    const std::uintmax_t size = input.size(), quarter = size / 4;
    struct Case {
        std::uintmax_t cut;  // the bytes left
        sf_count_t least;    // the frames read
        sf_count_t most;
    };
    for (const Case& c : {Case{quarter, 1, frames / 4 - 1}, Case{size - 2, frames - 1, frames - 1}}) {
        SCOPED_TRACE(c.cut);
        std::ofstream(dir / "in.wav", std::ios::binary) << input;
        Child child;
        child.environment = withShim({{"MAGNORA_SHIM_CUT", "in.wav:" + std::to_string(quarter) + ":" + std::to_string(c.cut)}});
        const Result r = run({path("in.wav"), path("out.wav")}, child);
        ASSERT_EQ(r.status, 0) << r.err;
        const sf_count_t read = readSound(dir / "out.wav").info.frames;
        EXPECT_GE(read, c.least);
        EXPECT_LE(read, c.most);
        EXPECT_TRUE(contains(r.err, "warning: " + path("in.wav") + " ended after " + std::to_string(read) + " of the "
                                        + std::to_string(frames) + " frames its header counts")) << r.err;
    }
}

// libsndfile only estimates the length of an MP3 without a Xing or Info frame, from its first
// frame's bit rate: an ordinary file of variable bit rate, quiet at its start (so its first frames
// are small), reads short of that count, and that is no cut. libsndfile's encoder writes variable
// bit rate, with a Xing frame first that counts the frames exactly: the test removes that frame.
TEST_F(CheckedFiles, EstimatedMpegLengthIsNoCut)
{
    Signal input(24000, FAUSTFLOAT(0));
    const Signal sound = testSignal(24000, 300.0, 2000.0, 0.5);
    input.insert(input.end(), sound.begin(), sound.end());
    ASSERT_TRUE(writeFormat(dir / "tagged.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, rate, input));
    const std::string tagged = contents(dir / "tagged.mp3");
    // The first frame: MPEG-1 Layer III, one channel, its size from the bit rate, rate and padding
    // in its header, its 17 bytes of side information followed by the tag.
    ASSERT_GE(tagged.size(), 25u);
    const auto header = [&](std::size_t i) { return static_cast<unsigned char>(tagged[i]); };
    ASSERT_EQ(header(0), 0xff);
    ASSERT_EQ(header(1), 0xfb);
    ASSERT_EQ(header(3) >> 6, 3);
    ASSERT_LT(header(2) >> 4, 15);     // a bit rate of the table, not the one that is no bit rate
    ASSERT_LT(header(2) >> 2 & 3, 3);  // a rate of the table, not the reserved one
    ASSERT_EQ(tagged.substr(21, 4), "Xing");
    constexpr int kilobitsPerSecond[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    constexpr int rates[] = {44100, 48000, 32000};
    const std::size_t frameBytes = std::size_t(144 * kilobitsPerSecond[header(2) >> 4] * 1000 / rates[header(2) >> 2 & 3]
                                               + (header(2) >> 1 & 1));
    std::ofstream(dir / "in.mp3", std::ios::binary) << tagged.substr(frameBytes);

    // The test shows something only where libsndfile counts more frames than it reads.
    SF_INFO info{};
    SNDFILE* file = sf_open(path("in.mp3").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    Signal block(4096);
    sf_count_t read = 0;
    for (sf_count_t n; (n = readFrames(file, block.data(), sf_count_t(block.size()))) > 0;) read += n;
    sf_close(file);
    ASSERT_TRUE(info.frames > read && info.frames != SF_COUNT_MAX) << info.frames << " counted, " << read << " read";

    const Result r = run({path("in.mp3"), path("out.mp3")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "ended after")) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out.mp3"));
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
