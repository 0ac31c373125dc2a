#include "sound_files.h"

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

std::string systemError() { return std::strerror(errno); }

// The longest chain of symbolic links followed, the kernel's own limit.
constexpr int maxLinks = 40;

std::string directoryOf(const std::string& path)
{
    const std::filesystem::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : ".";
}

// The file an output name leads to. A symbolic link is followed to the file it names, as the
// shell's ">" follows it, also to a file not there yet: the output replaces or creates that file
// and the link stays. Fails with errno set where a name cannot be read or a chain of links has no
// end.
std::optional<std::string> outputTarget(const std::string& path)
{
    std::string target = path;
    for (int links = 0;; ++links) {
        struct stat s{};
        if (lstat(target.c_str(), &s) != 0) {
            if (errno == ENOENT) return target;  // a new file: its directory is checked next
            return std::nullopt;
        }
        if (!S_ISLNK(s.st_mode)) return target;
        if (links == maxLinks) {
            errno = ELOOP;
            return std::nullopt;
        }
        std::string text(PATH_MAX, '\0');
        const ssize_t n = readlink(target.c_str(), text.data(), text.size());
        if (n < 0) return std::nullopt;
        text.resize(std::size_t(n));
        target = text.starts_with('/') ? text : directoryOf(target) + "/" + text;
    }
}

// The sound formats that a file name's extension names, in any letter case, for the formats
// libsndfile knows. ".wav" names the whole RIFF WAVE family: WAV, WAVE_FORMAT_EXTENSIBLE and RF64,
// whose files are commonly named so, and NIST SPHERE, whose files are named .wav in the speech
// corpora that hold them, as in libsndfile's own table.
struct NamedFormats {
    const char* extension;
    std::array<int, 4> containers;  // 0 where unused
};
constexpr NamedFormats namedFormats[] = {
    {"wav", {SF_FORMAT_WAV, SF_FORMAT_WAVEX, SF_FORMAT_RF64, SF_FORMAT_NIST}},
    {"wave", {SF_FORMAT_WAV, SF_FORMAT_WAVEX, SF_FORMAT_RF64, SF_FORMAT_NIST}},
    {"rf64", {SF_FORMAT_RF64}},   {"w64", {SF_FORMAT_W64}},
    {"aif", {SF_FORMAT_AIFF}},    {"aiff", {SF_FORMAT_AIFF}},   {"aifc", {SF_FORMAT_AIFF}},
    {"au", {SF_FORMAT_AU}},       {"snd", {SF_FORMAT_AU}},      {"flac", {SF_FORMAT_FLAC}},
    {"ogg", {SF_FORMAT_OGG}},     {"oga", {SF_FORMAT_OGG}},     {"opus", {SF_FORMAT_OGG}},
    {"caf", {SF_FORMAT_CAF}},     {"mp3", {SF_FORMAT_MPEG}},    {"mp2", {SF_FORMAT_MPEG}},
    {"m1a", {SF_FORMAT_MPEG}},    {"paf", {SF_FORMAT_PAF}},     {"iff", {SF_FORMAT_SVX}},
    {"svx", {SF_FORMAT_SVX}},     {"8svx", {SF_FORMAT_SVX}},    {"nist", {SF_FORMAT_NIST}},
    {"sph", {SF_FORMAT_NIST}},    {"voc", {SF_FORMAT_VOC}},     {"sf", {SF_FORMAT_IRCAM}},
    {"mat", {SF_FORMAT_MAT4, SF_FORMAT_MAT5}},                  {"pvf", {SF_FORMAT_PVF}},
    {"xi", {SF_FORMAT_XI}},       {"htk", {SF_FORMAT_HTK}},     {"sds", {SF_FORMAT_SDS}},
    {"avr", {SF_FORMAT_AVR}},     {"sd2", {SF_FORMAT_SD2}},     {"wve", {SF_FORMAT_WVE}},
    {"mpc", {SF_FORMAT_MPC2K}},   {"raw", {SF_FORMAT_RAW}},
};

std::string containerName(int container)
{
    SF_FORMAT_INFO info{};
    info.format = container;
    const bool known = sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0;
    return known && info.name ? info.name : "?";
}

// Why a file of this container must not take this name: the name's extension names another
// sound format. Empty where the name fits, or names no sound format.
std::string misnamed(const std::string& name, int container)
{
    std::string extension = std::filesystem::path(name).extension().string();
    if (extension.empty()) return {};
    extension.erase(0, 1);
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const NamedFormats& named : namedFormats) {
        if (extension != named.extension) continue;
        const auto& c = named.containers;
        if (std::find(c.begin(), c.end(), container) != c.end()) return {};
        return "the name ." + extension + " says " + containerName(c[0])
               + ", but the output has the input's format, " + containerName(container);
    }
    return {};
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

Descriptor::~Descriptor()
{
    if (fd >= 0) close(fd);
}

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
    file_.reset(sf_open_fd(descriptor_.fd, SFM_READ, &info_, SF_FALSE));
    if (!file_) {
        throw Failure{exitInput, path + " is not a sound file that can be read: "
                                     + sf_strerror(nullptr)};
    }
}

sf_count_t InputFile::read(FAUSTFLOAT* frames, sf_count_t count)
{
    sf_count_t done = 0;
    while (done < count) {
        const sf_count_t n = readFrames(file_.get(), frames + done * info_.channels, count - done);
        if (n <= 0) break;
        done += n;
    }
    if (sf_error(file_.get()) != SF_ERR_NO_ERROR) {
        throw Failure{exitInput, "cannot read " + path_ + ": " + sf_strerror(file_.get())};
    }
    return done;
}

OutputFile::OutputFile(const std::string& path, const struct stat& input, int rate, int format)
    : path_(path)
{
    const std::optional<std::string> target = outputTarget(path);
    if (!target) fail(systemError());
    for (const std::string& name : {path, *target}) {
        const std::string why = misnamed(name, format & SF_FORMAT_TYPEMASK);
        if (!why.empty()) fail(why);
    }
    name_ = std::filesystem::path(*target).filename().string();
    if (name_.empty() || name_ == "." || name_ == "..") {
        throw Failure{exitOutput, path + " is a directory"};
    }

    // Both names are reached from the directory, so that neither path is longer than the target's.
    const std::string directory = directoryOf(*target);
    const auto cannotCreate = [&] {
        fail("cannot create a file in " + directory + ": " + systemError());
    };
    directory_.fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory_.fd < 0) cannotCreate();
    struct stat existing{};
    const bool exists = fstatat(directory_.fd, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) fail(systemError());
    if (exists && existing.st_dev == input.st_dev && existing.st_ino == input.st_ino) {
        throw Failure{exitInput, "the input and the output are the same file: " + path};
    }
    if (exists && S_ISDIR(existing.st_mode)) throw Failure{exitOutput, path + " is a directory"};
    if (exists && !S_ISREG(existing.st_mode)) {
        throw Failure{exitOutput, path + " is not a regular file"};
    }

    // Hidden beside the target, so that the rename stays within one file system. A new output
    // gets the permissions the shell's ">" would give it, under the umask; one that replaces a
    // file gets that file's.
    const long longest = fpathconf(directory_.fd, _PC_NAME_MAX);
    {
        const StopSignalsHeld held;
        descriptor_.fd = createHidden(directory_.fd, name_, longest > 0 ? longest : NAME_MAX,
                                      exists ? 0600 : 0666, temporary_.name);
        if (descriptor_.fd < 0) {
            temporary_.name.clear();
            cannotCreate();
        }
        temporary_.directory = directory_.fd;
        setStopTemporary(directory_.fd, temporary_.name.c_str());
    }
    if (exists && fchmod(descriptor_.fd, existing.st_mode & 07777) != 0) fail(systemError());

    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format;
    file_.reset(sf_open_fd(descriptor_.fd, SFM_WRITE, &info, SF_FALSE));
    if (!file_) fail(sf_strerror(nullptr));
    // With clipping on, libsndfile scales integer samples by 2^(n-1) and cuts the top at the
    // largest code; the outputs keep that mapping.
    if (sampleRange(format)) sf_command(file_.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

void OutputFile::write(const FAUSTFLOAT* samples, sf_count_t count)
{
    if (writeFrames(file_.get(), samples, count) != count) fail(sf_strerror(file_.get()));
}

void OutputFile::commit()
{
    // sf_close writes the header's final sizes: its result counts like any write's.
    const int closed = sf_close(file_.release());
    if (closed != 0) fail(sf_error_number(closed));
    if (fsync(descriptor_.fd) != 0) fail(systemError());
    if (close(std::exchange(descriptor_.fd, -1)) != 0) fail(systemError());
    holdStopSignals();
    if (renameat(directory_.fd, temporary_.name.c_str(), directory_.fd, name_.c_str()) != 0) {
        fail(systemError());
    }
    temporary_.name.clear();
    setStopTemporary(-1, nullptr);
}

void OutputFile::fail(const std::string& why) const
{
    throw Failure{exitOutput, "cannot write " + path_ + ": " + why};
}

}  // namespace magnora::host
