#include "sound_files.h"

#include "format_limits.h"
#include "stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

namespace magnora::host {

namespace {

// libsndfile's functions for the sample type.
[[maybe_unused]] sf_count_t readFrames(SNDFILE* file, double* frames, sf_count_t count)
{
    return sf_readf_double(file, frames, count);
}
[[maybe_unused]] sf_count_t readFrames(SNDFILE* file, float* frames, sf_count_t count)
{
    return sf_readf_float(file, frames, count);
}
[[maybe_unused]] sf_count_t writeFrames(SNDFILE* file, const double* frames, sf_count_t count)
{
    return sf_writef_double(file, frames, count);
}
[[maybe_unused]] sf_count_t writeFrames(SNDFILE* file, const float* frames, sf_count_t count)
{
    return sf_writef_float(file, frames, count);
}

std::string systemError(int error = errno) { return std::strerror(error); }

// The sound formats that a file name's extension names, in any letter case, for the formats
// libsndfile knows. ".wav" names the whole RIFF WAVE family: WAV, WAVE_FORMAT_EXTENSIBLE and RF64,
// whose files are commonly named so, and NIST SPHERE, whose files are named .wav in the speech
// corpora that hold them, as in libsndfile's own table. A few extensions name the codec as well.
struct NamedFormats {
    const char* extension;
    std::array<int, 4> containers;  // 0 where unused
    int codec = 0;                  // the one codec the extension names, or 0: any
};
constexpr NamedFormats namedFormats[] = {
    {"wav", {SF_FORMAT_WAV, SF_FORMAT_WAVEX, SF_FORMAT_RF64, SF_FORMAT_NIST}},
    {"wave", {SF_FORMAT_WAV, SF_FORMAT_WAVEX, SF_FORMAT_RF64, SF_FORMAT_NIST}},
    {"rf64", {SF_FORMAT_RF64}},   {"w64", {SF_FORMAT_W64}},
    {"aif", {SF_FORMAT_AIFF}},    {"aiff", {SF_FORMAT_AIFF}},   {"aifc", {SF_FORMAT_AIFF}},
    {"au", {SF_FORMAT_AU}},       {"snd", {SF_FORMAT_AU}},      {"flac", {SF_FORMAT_FLAC}},
    {"ogg", {SF_FORMAT_OGG}},     {"oga", {SF_FORMAT_OGG}},
    {"opus", {SF_FORMAT_OGG}, SF_FORMAT_OPUS},
    {"mp3", {SF_FORMAT_MPEG}, SF_FORMAT_MPEG_LAYER_III},
    {"mp2", {SF_FORMAT_MPEG}, SF_FORMAT_MPEG_LAYER_II},
    {"m1a", {SF_FORMAT_MPEG}, SF_FORMAT_MPEG_LAYER_I},
    {"caf", {SF_FORMAT_CAF}},     {"paf", {SF_FORMAT_PAF}},     {"iff", {SF_FORMAT_SVX}},
    {"svx", {SF_FORMAT_SVX}},     {"8svx", {SF_FORMAT_SVX}},    {"nist", {SF_FORMAT_NIST}},
    {"sph", {SF_FORMAT_NIST}},    {"voc", {SF_FORMAT_VOC}},     {"sf", {SF_FORMAT_IRCAM}},
    {"mat", {SF_FORMAT_MAT4, SF_FORMAT_MAT5}},                  {"pvf", {SF_FORMAT_PVF}},
    {"xi", {SF_FORMAT_XI}},       {"htk", {SF_FORMAT_HTK}},     {"sds", {SF_FORMAT_SDS}},
    {"avr", {SF_FORMAT_AVR}},     {"sd2", {SF_FORMAT_SD2}},     {"wve", {SF_FORMAT_WVE}},
    {"mpc", {SF_FORMAT_MPC2K}},   {"raw", {SF_FORMAT_RAW}},
};

// libsndfile's name of a container or a codec.
std::string formatName(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format;
    const bool known = sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0;
    return known && info.name ? info.name : "?";
}

// A container, and its codec where that counts: "OGG (OGG Container format), Opus".
std::string formatName(int container, int codec)
{
    return formatName(container) + (codec ? ", " + formatName(codec) : "");
}

// Why a file of this format must not take this name: the name's extension names another sound
// format, or another codec. Empty where the name fits, or names no sound format.
std::string misnamed(const std::string& name, int format)
{
    const int container = format & SF_FORMAT_TYPEMASK, codec = format & SF_FORMAT_SUBMASK;
    std::string extension = std::filesystem::path(name).extension().string();
    if (extension.empty()) return {};
    extension.erase(0, 1);
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const NamedFormats& named : namedFormats) {
        if (extension != named.extension) continue;
        const auto& c = named.containers;
        const bool fits = std::find(c.begin(), c.end(), container) != c.end()
                          && (named.codec == 0 || named.codec == codec);
        if (fits) return {};
        return "the name ." + extension + " says " + formatName(c[0], named.codec)
               + ", but the output has the input's format, "
               + formatName(container, named.codec ? codec : 0);
    }
    return {};
}

// libsndfile's ALAC encoder keeps its packets in a scratch file of its own, in $TMPDIR or /tmp
// under a guessable name opened without O_EXCL, and copies it into the output as it closes. It
// does not check its writes there, nor stop after one fails: a full disk or a file-size limit
// makes it write past its buffer (a crash, or a loop that never ends). No place for that file
// makes it safe, so ALAC files are read but not written.
std::string unsafeEncoder(int format)
{
    const int codec = format & SF_FORMAT_SUBMASK;
    if (codec < SF_FORMAT_ALAC_16 || codec > SF_FORMAT_ALAC_32) return {};
    return "libsndfile's ALAC encoder cannot write safely (it keeps an unchecked scratch file of "
           "its own and overruns its memory when that file cannot grow): ALAC files are read but "
           "not written; convert the input to another format first";
}

// Why an output of this format and rate cannot hold frames frames: more than its header counts.
std::string tooLong(int format, int rate, std::optional<std::uint64_t> frames)
{
    const std::optional<HeaderLimit> limit = headerLimit(format, rate);
    if (!frames || !limit || *frames <= limit->frames) return {};
    return std::to_string(*frames) + " frames asked (the input's and -c), more than "
           + formatName(format & SF_FORMAT_TYPEMASK, format & SF_FORMAT_SUBMASK) + " holds: "
           + std::to_string(limit->frames) + " at most (" + limit->why + ")";
}

// Creates a new file of a hidden name beside another: "." + name + "." + six random letters and
// digits, with the name cut short, at the start of a UTF-8 character, where the whole would pass
// the longest name the directory takes. Returns its descriptor, or -1 with errno set.
int createHidden(int directory, const std::string& name, long longest, mode_t mode,
                 std::string& created)
{
    constexpr long added = 8;  // the dot before and the seven characters after
    std::size_t kept = std::min(name.size(), std::size_t(std::max(longest - added, 0L)));
    const auto inCharacter = [&](std::size_t i) {
        return (static_cast<unsigned char>(name[i]) & 0xc0) == 0x80;  // a UTF-8 continuation
    };
    while (kept > 0 && kept < name.size() && inCharacter(kept)) --kept;
    constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        created = "." + name.substr(0, kept) + ".";
        for (int i = 0; i < 6; ++i) created += letters[random() % (sizeof letters - 1)];
        const int fd =
            openat(directory, created.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

TemporaryName::~TemporaryName()
{
    if (name.empty()) return;
    const StopSignalsHeld held;
    unlinkat(directory, name.c_str(), 0);
    setStopTemporary(-1, nullptr);
}

std::optional<SampleRange> sampleRange(int format)
{
    const int container = format & SF_FORMAT_TYPEMASK, subtype = format & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) return std::nullopt;
    // Full scale, but where libsndfile's encoder turns full scale itself into the most negative
    // value: DWVW, SDS and PAF's 24-bit PCM scale a sample by 2^31 before cutting it to their
    // width, and 1 overflows there; NMS ADPCM wraps its largest 16-bit code. Those stop at the
    // largest float below 1, or at the 16-bit code below the largest.
    const bool scaledBy2to31 = (subtype >= SF_FORMAT_DWVW_12 && subtype <= SF_FORMAT_DWVW_N)
                               || container == SF_FORMAT_SDS
                               || (container == SF_FORMAT_PAF && subtype == SF_FORMAT_PCM_24);
    const bool nms = subtype >= SF_FORMAT_NMS_ADPCM_16 && subtype <= SF_FORMAT_NMS_ADPCM_32;
    const double high = scaledBy2to31 ? 1 - 0x1p-24 : nms ? 1 - 0x1p-15 : 1;
    return SampleRange{FAUSTFLOAT(-1), FAUSTFLOAT(high)};
}

InputFile::InputFile(const std::string& path) : path_(path)
{
    descriptor_.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor_.fd < 0) throw Failure{exitInput, "cannot open " + path + ": " + systemError()};
    if (fstat(descriptor_.fd, &identity_) != 0) {
        throw Failure{exitInput, "cannot open " + path + ": " + systemError()};
    }
    if (S_ISDIR(identity_.st_mode)) throw Failure{exitInput, path + " is a directory"};
    // A pipe is read by libsndfile itself, which knows how to read each format without seeking.
    if (S_ISREG(identity_.st_mode)) {
        file_.reset(io_.emplace(descriptor_.fd).open(SFM_READ, info_));
        checkReads();
    } else {
        file_.reset(sf_open_fd(descriptor_.fd, SFM_READ, &info_, SF_FALSE));
    }
    if (!file_) {
        throw Failure{exitInput, path + " is not a sound file that can be read: "
                                     + sf_strerror(nullptr)};
    }
}

std::optional<std::uint64_t> InputFile::frames() const
{
    if (info_.frames < 0 || info_.frames == SF_COUNT_MAX) return std::nullopt;
    return std::uint64_t(info_.frames);
}

sf_count_t InputFile::read(FAUSTFLOAT* frames, sf_count_t count)
{
    sf_count_t done = 0;
    while (done < count) {
        const sf_count_t n = readFrames(file_.get(), frames + done * info_.channels, count - done);
        checkReads();
        if (n <= 0) break;
        done += n;
    }
    if (sf_error(file_.get()) != SF_ERR_NO_ERROR) {
        throw Failure{exitInput, "cannot read " + path_ + ": " + sf_strerror(file_.get())};
    }
    framesRead_ += done;
    return done;
}

void InputFile::checkReads() const
{
    if (io_ && io_->failure() != 0) {
        throw Failure{exitInput, "cannot read " + path_ + ": " + systemError(io_->failure())};
    }
}

std::string InputFile::endedEarly() const
{
    const std::optional<std::uint64_t> declared = frames();
    const std::optional<std::uint64_t> allowed = shortfallAllowed(info_.format);
    const auto read = std::uint64_t(framesRead_);
    if (!declared || !allowed || read + *allowed >= *declared) return {};
    return "warning: " + path_ + " ended after " + std::to_string(read) + " of the "
           + std::to_string(*declared)
           + " frames its header counts (was it cut while it was read?)";
}

OutputFile::OutputFile(const std::string& path, const struct stat& input, int rate, int format,
                       std::optional<std::uint64_t> frames)
    : path_(path), format_(format), target_(findOutput(path, input))
{
    for (const std::string& name : {path, target_.name}) {
        const std::string why = misnamed(name, format);
        if (!why.empty()) fail(why);
    }
    for (const std::string& why : {unsafeEncoder(format), tooLong(format, rate, frames)}) {
        if (!why.empty()) fail(why);
    }

    // Hidden beside the target, so that the rename stays within one file system. A new output
    // gets the permissions the shell's ">" would give it, under the umask; one that replaces a
    // file gets that file's, and its owner.
    const int directory = target_.directory.fd;
    const long longest = fpathconf(directory, _PC_NAME_MAX);
    {
        const StopSignalsHeld held;
        descriptor_.fd = createHidden(directory, target_.name, longest > 0 ? longest : NAME_MAX,
                                      target_.existing ? 0600 : 0666, temporary_.name);
        if (descriptor_.fd < 0) {
            temporary_.name.clear();
            fail("cannot create a file in its directory: " + systemError());
        }
        temporary_.directory = directory;
        setStopTemporary(directory, temporary_.name.c_str());
    }
    if (const std::optional<struct stat>& existing = target_.existing) {
        keepOwner(descriptor_.fd, *existing, path);
        if (fchmod(descriptor_.fd, existing->st_mode & 07777) != 0) fail(systemError());
    }

    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format;
    file_.reset(io_.emplace(descriptor_.fd).open(SFM_WRITE, info));
    checkWrites();
    if (!file_) fail(sf_strerror(nullptr));
    // With clipping on, libsndfile scales integer samples by 2^(n-1) and cuts the top at the
    // largest code; the outputs keep that mapping.
    if (sampleRange(format)) sf_command(file_.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

void OutputFile::write(const FAUSTFLOAT* samples, sf_count_t count)
{
    const sf_count_t n = writeFrames(file_.get(), samples, count);
    checkWrites();
    if (n != count) fail(sf_strerror(file_.get()));
    written_ += n;
}

void OutputFile::commit()
{
    // sf_close writes what the encoders still hold and the header's final sizes: its writes
    // count like any others.
    const int closed = sf_close(file_.release());
    checkWrites();
    if (closed != 0) fail(sf_error_number(closed));
    checkHeader();
    if (fsync(descriptor_.fd) != 0) fail(systemError());
    if (close(std::exchange(descriptor_.fd, -1)) != 0) fail(systemError());
    holdStopSignals();
    const int directory = target_.directory.fd;
    if (renameat(directory, temporary_.name.c_str(), directory, target_.name.c_str()) != 0) {
        fail(systemError());
    }
    temporary_.name.clear();
    setStopTemporary(-1, nullptr);
}

void OutputFile::checkWrites() const
{
    if (io_->failure() != 0) fail(systemError(io_->failure()));
}

// The finished file, read back as a reader reads it: its size must be one its header counts, and
// its header must count the frames written. This catches a header whose sizes passed their
// fields where the sound decides the size (DWVW, MP3) or the limits checked before writing let it
// through, and a file libsndfile cannot read again. Codecs that work in blocks pad the last one
// with silence, and libsndfile counts the padding; where it does not know the count
// (SF_COUNT_MAX), there is none to check.
void OutputFile::checkHeader() const
{
    struct stat finished{};
    if (fstat(descriptor_.fd, &finished) != 0) fail(systemError());
    const std::optional<std::uint64_t> largest = sizeLimit(format_);
    if (largest && std::uint64_t(finished.st_size) > *largest) {
        fail("its " + std::to_string(finished.st_size) + " bytes are more than "
             + formatName(format_ & SF_FORMAT_TYPEMASK) + " holds (" + sizeIn32Bits + ")");
    }
    CheckedIo io(descriptor_.fd);
    SF_INFO info{};
    const SoundFile file(io.open(SFM_READ, info));
    if (io.failure() != 0) fail("cannot read it back: " + systemError(io.failure()));
    if (!file) fail(std::string("libsndfile cannot read it back: ") + sf_strerror(nullptr));
    if (info.frames == SF_COUNT_MAX) return;
    if (info.frames < written_ || std::uint64_t(info.frames - written_) > lastBlockPadding) {
        fail("its header counts " + std::to_string(info.frames) + " frames instead of the "
             + std::to_string(written_) + " written");
    }
}

void OutputFile::fail(const std::string& why) const { failOutput(path_, why); }

}  // namespace magnora::host
