#include "sound_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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

// The file a name leads to: through a symbolic link to its target, so that the link stays a
// link when the output replaces the file.
std::string followLink(const std::string& path)
{
    struct stat link{};
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                           &std::free);
    return real ? std::string(real.get()) : path;
}

// The permissions of the output: those of the file it replaces, as writing into that file
// would keep them, or else those of a new file under the process's umask.
mode_t outputMode(const struct stat* existing)
{
    if (existing) return existing->st_mode & 07777;
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

Descriptor::~Descriptor()
{
    if (fd >= 0) close(fd);
}

TemporaryName::~TemporaryName()
{
    if (!path.empty()) unlink(path.c_str());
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
    : path_(path), target_(followLink(path))
{
    struct stat existing{};
    const bool exists = stat(target_.c_str(), &existing) == 0;
    if (exists && existing.st_dev == input.st_dev && existing.st_ino == input.st_ino) {
        throw Failure{exitInput, "the input and the output are the same file: " + path};
    }
    if (exists && S_ISDIR(existing.st_mode)) throw Failure{exitOutput, path + " is a directory"};
    if (exists && !S_ISREG(existing.st_mode)) {
        throw Failure{exitOutput, path + " is not a regular file"};
    }

    // A hidden name in the target's directory, so that the rename stays within one file system;
    // mkstemp creates it new and exclusively.
    const std::filesystem::path target(target_);
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    std::string hidden = target.filename().string();
    hidden.insert(hidden.begin(), '.');
    hidden += ".XXXXXX";
    std::string name = (directory / hidden).string();
    descriptor_.fd = mkstemp(name.data());
    if (descriptor_.fd < 0) {
        fail("cannot create a file in " + directory.string() + ": " + systemError());
    }
    temporary_.path = name;
    if (fchmod(descriptor_.fd, outputMode(exists ? &existing : nullptr)) != 0) fail(systemError());

    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format;
    file_.reset(sf_open_fd(descriptor_.fd, SFM_WRITE, &info, SF_FALSE));
    if (!file_) fail(sf_strerror(nullptr));

    const int subtype = format & SF_FORMAT_SUBMASK;
    bounded_ = subtype != SF_FORMAT_FLOAT && subtype != SF_FORMAT_DOUBLE;
    if (bounded_) sf_command(file_.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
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
    const int fd = descriptor_.fd;
    descriptor_.fd = -1;
    if (close(fd) != 0) fail(systemError());
    if (rename(temporary_.path.c_str(), target_.c_str()) != 0) fail(systemError());
    temporary_.path.clear();
}

void OutputFile::fail(const std::string& why) const
{
    throw Failure{exitOutput, "cannot write " + path_ + ": " + why};
}

}  // namespace magnora::host
