// The most frames that each format's header counts right, as the README's limit table gives them,
// pinned to libsndfile itself. For each row, libsndfile writes a file of that many frames in one
// channel and reads it back counted whole, by itself and in the header's own fields, while a file
// of one frame more is counted wrong; and the program takes an output of that length but refuses
// one of a frame more before it writes anything. The numbers are the same in every configuration
// (IMA ADPCM's block is the same at 44.1 and 48 kHz): one configuration runs this.
#include "host_program.h"

namespace host_test {
namespace {

// A row of the limit table: a format of one channel, and the most frames its header counts.
struct Limit {
    const char* name;
    int format;
    const char* extension;
    std::uint64_t frames;
    // Frames that libsndfile counts beyond those written, at every length: its VOC reader takes
    // the end marker after u-law or A-law sound for one more frame, and its writer counts it.
    std::uint64_t endMarker = 0;
};

const Limit limits[] = {
    {"WAV 8-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "wav", 4294967258},
    {"WAV 16-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "wav", 2147483629},
    {"WAV 24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "wav", 1431655752},
    {"WAV 32-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_32, "wav", 1073741814},
    {"WAV float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "wav", 1073741805},
    {"WAV double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, "wav", 536870902},
    {"WAV u-law", SF_FORMAT_WAV | SF_FORMAT_ULAW, "wav", 4294967244},
    {"WAV IMA ADPCM", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, "wav", 2147481465},
    {"WAVE_FORMAT_EXTENSIBLE 16-bit", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, "wav", 2147483611},
    {"WAVE_FORMAT_EXTENSIBLE float", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, "wav", 1073741799},
    {"AIFF 8-bit", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, "aiff", 4294967248},
    {"AIFF 16-bit", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "aiff", 2147483624},
    {"AIFC u-law", SF_FORMAT_AIFF | SF_FORMAT_ULAW, "aiff", 4294967230},
    {"AIFC float", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, "aiff", 1073741801},
    {"AIFC IMA ADPCM", SF_FORMAT_AIFF | SF_FORMAT_IMA_ADPCM, "aiff", 2147483584},
    {"8SVX 8-bit", SF_FORMAT_SVX | SF_FORMAT_PCM_S8, "8svx", 4294967203},
    {"8SVX 16-bit", SF_FORMAT_SVX | SF_FORMAT_PCM_16, "8svx", 2147483601},
    {"VOC 8-bit", SF_FORMAT_VOC | SF_FORMAT_PCM_U8, "voc", 16777213},
    {"VOC 16-bit", SF_FORMAT_VOC | SF_FORMAT_PCM_16, "voc", 8388601},
    {"VOC u-law", SF_FORMAT_VOC | SF_FORMAT_ULAW, "voc", 16777202, 1},
    {"SDS", SF_FORMAT_SDS | SF_FORMAT_PCM_16, "sds", 2097151},
    {"HTK", SF_FORMAT_HTK | SF_FORMAT_PCM_16, "htk", 1073741817},
    {"MAT4", SF_FORMAT_MAT4 | SF_FORMAT_PCM_16, "mat", 2147483647},
    {"MAT5 16-bit", SF_FORMAT_MAT5 | SF_FORMAT_PCM_16, "mat", 1073741823},
    {"AVR", SF_FORMAT_AVR | SF_FORMAT_PCM_16, "avr", 2147483647},
    {"WVE", SF_FORMAT_WVE | SF_FORMAT_ALAW, "wve", 4294967295},
    {"MPC 2000", SF_FORMAT_MPC2K | SF_FORMAT_PCM_16, "mpc", 4294967295},
    {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "flac", 68719476735},
};

bool isImaAdpcm(int format) { return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_IMA_ADPCM; }

// The bytes of sound that frames frames take: IMA ADPCM in whole blocks, of 4089 frames in 2048
// bytes in WAV (at 44 kHz and up), of 64 frames in 34 bytes in AIFC.
std::uint64_t soundBytes(int format, std::uint64_t frames)
{
    if (isImaAdpcm(format)) {
        const bool wav = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV;
        const std::uint64_t blockFrames = wav ? 4089 : 64, blockBytes = wav ? 2048 : 34;
        return (frames + blockFrames - 1) / blockFrames * blockBytes;
    }
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_16: return 2 * frames;
        case SF_FORMAT_PCM_24: return 3 * frames;
        case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: return 4 * frames;
        case SF_FORMAT_DOUBLE: return 8 * frames;
        default: return frames;  // 8-bit, u-law and A-law
    }
}

// How a count's bytes stand: little- or big-endian, or little-endian bytes of 7 bits (MIDI).
enum class Order { little, big, sevenBit };

// A count in a header, where libsndfile writes it, and the value it must hold.
struct Count {
    std::string name;
    std::uint64_t at;  // offset of its first byte
    int bytes;
    Order order;
    std::int64_t right;
    int bits = 0;           // where fewer than its bytes hold (FLAC's count: the low 36 of 40)
    bool isSigned = false;  // a signed number in the format's own definition
};

int bitsOf(const Count& c) { return c.bits ? c.bits : c.bytes * (c.order == Order::sevenBit ? 7 : 8); }

// The offset of a count's byte i, counted from its most significant.
std::size_t byteAt(const Count& c, int i) { return c.at + std::size_t(c.order == Order::big ? i : c.bytes - 1 - i); }

// The bytes of a count, most significant first, with the bits that are not its own.
std::uint64_t rawValue(const std::string& header, const Count& c)
{
    std::uint64_t v = 0;
    for (int i = 0; i < c.bytes; ++i) {
        const auto b = static_cast<unsigned char>(header.at(byteAt(c, i)));
        v = c.order == Order::sevenBit ? v << 7 | (b & 0x7fu) : v << 8 | b;
    }
    return v;
}

// The value a count holds, as the format defines it.
std::int64_t valueOf(const std::string& header, const Count& c)
{
    const int bits = bitsOf(c);
    const std::uint64_t v = rawValue(header, c) & ((std::uint64_t(1) << bits) - 1);
    return c.isSigned && v >> (bits - 1) ? std::int64_t(v) - (std::int64_t(1) << bits) : std::int64_t(v);
}

// Writes value into the count's bits, as a writer with a field of that width does.
void setValue(std::string& header, const Count& c, std::uint64_t value)
{
    const std::uint64_t mask = (std::uint64_t(1) << bitsOf(c)) - 1;
    std::uint64_t v = (rawValue(header, c) & ~mask) | (value & mask);
    for (int i = c.bytes - 1; i >= 0; --i) {
        header.at(byteAt(c, i)) = char(c.order == Order::sevenBit ? v & 0x7f : v & 0xff);
        v >>= c.order == Order::sevenBit ? 7 : 8;
    }
}

// The chunks of a RIFF (little-endian sizes) or IFF file (big-endian) after the container's own
// 12 bytes, up to the one that holds the sound: each one's name and the offset of its body.
std::vector<std::pair<std::string, std::uint64_t>> chunks(const std::string& header, Order order, const std::string& sound)
{
    std::vector<std::pair<std::string, std::uint64_t>> found;
    for (std::uint64_t at = 12; at + 8 <= header.size();) {
        const std::string name = header.substr(at, 4);
        found.emplace_back(name, at + 8);
        if (name == sound) break;
        const auto size = std::uint64_t(valueOf(header, {"", at + 4, 4, order, 0}));
        at += 8 + size + size % 2;
    }
    return found;
}

// What a header of this format counts, for a file of frames frames and size bytes: each count
// that libsndfile writes, with the value it must hold, and the offset at which the sound starts
// (0 where no count depends on it).
struct Header {
    std::vector<Count> counts;
    std::uint64_t soundAt = 0;
};

Header headerOf(const std::string& header, const Limit& limit, std::uint64_t frames, std::uint64_t size)
{
    const auto counted = std::int64_t(frames + limit.endMarker);
    const auto sound = std::int64_t(soundBytes(limit.format, frames + limit.endMarker));
    const auto riffOrIff = std::int64_t(size) - 8;
    Header h;
    switch (limit.format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
            h.counts.push_back({"RIFF size", 4, 4, Order::little, riffOrIff});
            for (const auto& [name, body] : chunks(header, Order::little, "data")) {
                if (name == "fact") h.counts.push_back({"fact chunk's frames", body, 4, Order::little, counted});
                if (name == "data") {
                    h.counts.push_back({"data chunk's size", body - 4, 4, Order::little, sound});
                    h.soundAt = body;
                }
            }
            break;
        case SF_FORMAT_AIFF:
            h.counts.push_back({"FORM size", 4, 4, Order::big, riffOrIff});
            for (const auto& [name, body] : chunks(header, Order::big, "SSND")) {
                if (name == "COMM") h.counts.push_back({"COMM chunk's frames", body + 2, 4, Order::big, counted});
                if (name == "SSND") {  // an offset and a block size before the sound
                    h.counts.push_back({"SSND chunk's size", body - 4, 4, Order::big, sound + 8});
                    h.soundAt = body + 8;
                }
            }
            break;
        case SF_FORMAT_SVX:
            h.counts.push_back({"FORM size", 4, 4, Order::big, riffOrIff});
            for (const auto& [name, body] : chunks(header, Order::big, "BODY")) {
                if (name == "VHDR") h.counts.push_back({"VHDR chunk's samples", body, 4, Order::big, counted});
                if (name == "BODY") h.counts.push_back({"BODY chunk's size", body - 4, 4, Order::big, sound});
            }
            break;
        case SF_FORMAT_VOC: {
            // One block after the 26-byte file header: a sound block of 8-bit sound has a rate
            // and a codec byte before it, the others a 12-byte description.
            const bool eightBit = (limit.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_U8;
            h.counts.push_back({"block length", 27, 3, Order::little, sound + (eightBit ? 2 : 12)});
            break;
        }
        case SF_FORMAT_SDS: h.counts.push_back({"sample length", 10, 3, Order::sevenBit, counted}); break;
        case SF_FORMAT_HTK: h.counts.push_back({"sample count", 0, 4, Order::big, counted, 0, true}); break;
        case SF_FORMAT_MAT4:  // the second matrix's columns, after the sample rate's matrix
            h.counts.push_back({"columns", 47, 4, Order::little, counted, 0, true});
            break;
        case SF_FORMAT_MAT5:
            h.counts.push_back({"array size", 204, 4, Order::little, sound + 64});
            h.counts.push_back({"columns", 236, 4, Order::little, counted, 0, true});
            h.counts.push_back({"data size", 260, 4, Order::little, sound, 0, true});
            break;
        case SF_FORMAT_AVR: h.counts.push_back({"frames", 26, 4, Order::big, counted, 0, true}); break;
        case SF_FORMAT_WVE: h.counts.push_back({"data length", 18, 4, Order::big, counted}); break;
        case SF_FORMAT_MPC2K: h.counts.push_back({"sample end", 30, 4, Order::little, counted}); break;
        case SF_FORMAT_FLAC:  // STREAMINFO's total samples, after its rate, channels and width
            h.counts.push_back({"total samples", 21, 5, Order::big, counted, 36});
            break;
    }
    return h;
}

std::string headerBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string header(4096, '\0');
    in.read(header.data(), std::streamsize(header.size()));
    header.resize(std::size_t(in.gcount()));
    return header;
}

// What is counted wrong in a file of frames frames: libsndfile's count, or one of the header's own;
// empty where every frame is counted.
std::string countedWrong(const fs::path& file, const Limit& limit, std::uint64_t frames)
{
    SF_INFO info{};
    SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
    if (!sound) return std::string("libsndfile cannot open it: ") + sf_strerror(nullptr);
    sf_close(sound);
    std::string wrong;
    if (info.frames != sf_count_t(frames + limit.endMarker)) {
        wrong += "libsndfile counts " + std::to_string(info.frames) + " frames; ";
    }
    const std::string header = headerBytes(file);
    const Header h = headerOf(header, limit, frames, fs::file_size(file));
    if (h.counts.empty()) return "no count in the header";
    for (const Count& c : h.counts) {
        if (valueOf(header, c) != c.right) {
            wrong += "its " + c.name + " holds " + std::to_string(valueOf(header, c)) + " instead of "
                     + std::to_string(c.right) + "; ";
        }
    }
    return wrong;
}

// How a file of a format and a length is made, as cheaply as libsndfile allows:
// - whole: a file of a few megabytes (VOC, SDS), every frame written (silence);
// - bySeeking: where the codec seeks while writing (PCM, u-law, A-law), libsndfile seeks to the
//   last frame and writes it: the frames before it stay a hole of a sparse file, which costs no
//   disk;
// - countsSet: IMA ADPCM and FLAC, which libsndfile neither seeks in while writing nor encodes 2^31
//   frames of in a test's time. It writes a second of sound; the test then sets each of the
//   header's counts to its value for the length, as a writer with a field of that width does, and
//   extends the sound (IMA ADPCM blocks of zeros are silence) as a hole. What is proven there is
//   that libsndfile reads such a header whole: its reader is what limits these formats (IMA
//   ADPCM's frames are counted in a signed 32-bit number, FLAC's in 36 bits).
enum class Made { whole, bySeeking, countsSet };

Made madeAs(const Limit& limit)
{
    if (isImaAdpcm(limit.format) || (limit.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) return Made::countsSet;
    return limit.frames < (1u << 25) ? Made::whole : Made::bySeeking;
}

// The frame written last in the files made by seeking.
constexpr double lastFrame = 0.25;

void makeFile(const fs::path& file, const Limit& limit, std::uint64_t frames)
{
    const Made made = madeAs(limit);
    if (made == Made::countsSet) {
        ASSERT_TRUE(writeFormat(file, limit.format, rate, testSignal(std::size_t(rate), 300.0, 2000.0, 0.5)));
        std::string header = headerBytes(file);
        // Where the sound starts does not depend on the file's size.
        const std::uint64_t soundAt = headerOf(header, limit, frames, 0).soundAt;
        const std::uint64_t size = soundAt ? soundAt + soundBytes(limit.format, frames) : fs::file_size(file);
        for (const Count& c : headerOf(header, limit, frames, size).counts) setValue(header, c, std::uint64_t(c.right));
        std::fstream(file, std::ios::binary | std::ios::in | std::ios::out).write(header.data(), std::streamsize(header.size()));
        fs::resize_file(file, size);
        return;
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = limit.format;
    SNDFILE* sound = sf_open_fd(open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), SFM_WRITE, &info, SF_TRUE);
    ASSERT_NE(sound, nullptr) << sf_strerror(nullptr);
    if (made == Made::whole) {
        const std::vector<double> silence(1 << 16);
        for (std::uint64_t left = frames; left > 0;) {
            const auto n = sf_count_t(std::min<std::uint64_t>(left, silence.size()));
            ASSERT_EQ(sf_writef_double(sound, silence.data(), n), n) << sf_strerror(sound);
            left -= std::uint64_t(n);
        }
    } else {
        ASSERT_EQ(sf_seek(sound, sf_count_t(frames - 1), SEEK_SET), sf_count_t(frames - 1)) << sf_strerror(sound);
        ASSERT_EQ(sf_writef_double(sound, &lastFrame, 1), 1) << sf_strerror(sound);
    }
    ASSERT_EQ(sf_close(sound), 0);
}

// The last frame of a file made by seeking reads back where the header puts it, as the same
// frame written alone in that format reads back.
void expectLastFrameReadsBack(const fs::path& file, const Limit& limit, std::uint64_t frames)
{
    const fs::path alone = file.parent_path() / ("alone." + std::string(limit.extension));
    ASSERT_TRUE(writeFormat(alone, limit.format, rate, Signal{FAUSTFLOAT(lastFrame)}));
    const FAUSTFLOAT expected = readSound(alone).samples.at(0);
    fs::remove(alone);
    SF_INFO info{};
    SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(sound, nullptr);
    FAUSTFLOAT last = 0;
    EXPECT_EQ(sf_seek(sound, sf_count_t(frames - 1), SEEK_SET), sf_count_t(frames - 1));
    EXPECT_EQ(readFrames(sound, &last, 1), 1);
    EXPECT_EQ(test::bits(last), test::bits(expected)) << last << " instead of " << expected;
    sf_close(sound);
}

std::vector<std::string> namesIn(const fs::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class HeaderLimits : public HostProgram {};

TEST_F(HeaderLimits, EachHeaderCountsItsMostFramesAndNoMore)
{
    for (const Limit& limit : limits) {
        const std::uint64_t most = limit.frames;
        SCOPED_TRACE(std::string(limit.name) + ", " + std::to_string(most) + " frames");
        const fs::path in = dir / ("in." + std::string(limit.extension));
        const fs::path out = dir / ("out." + std::string(limit.extension));

        makeFile(in, limit, most + 1);
        EXPECT_NE(countedWrong(in, limit, most + 1), "") << "one frame more is counted right";
        makeFile(in, limit, most);
        EXPECT_EQ(countedWrong(in, limit, most), "");
        if (madeAs(limit) == Made::bySeeking) expectLastFrameReadsBack(in, limit, most);

        // The program, on an input of that many frames as libsndfile counts them: one frame more
        // is refused before anything is made; the length itself is taken, and the output written
        // until a file-size limit stops it (a program that took one frame more would be stopped
        // there too, rather than write gigabytes).
        if (limit.endMarker) makeFile(in, limit, most - limit.endMarker);
        Child limited;
        limited.fileSizeLimit = 1 << 14;
        Result r = run({"-c", "1", in.string(), out.string()}, limited);
        EXPECT_EQ(r.status, 5);
        EXPECT_TRUE(contains(r.err, std::to_string(most + 1) + " frames asked")
                    && contains(r.err, ": " + std::to_string(most) + " at most")) << r.err;
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{in.filename().string()});
        r = run({"-c", "0", in.string(), out.string()}, limited);
        EXPECT_EQ(r.status, 5);
        EXPECT_TRUE(contains(r.err, "cannot write " + out.string() + ": File too large")) << r.err;
        fs::remove(in);
    }
}

}  // namespace
}  // namespace host_test
