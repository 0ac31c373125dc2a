// The sound files of a run: the input, read block by block, and the output, written to a
// temporary file beside the target and renamed over it only when it is complete.
#pragma once

#include "command_line.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

namespace magnora::host {

// A file descriptor, closed by its owner.
struct Descriptor {
    int fd = -1;

    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
};

struct SoundFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, SoundFileCloser>;

// A file in an open directory, removed with its owner unless its name is cleared. While it is
// set, a stop signal removes it too.
struct TemporaryName {
    int directory = -1;
    std::string name;

    TemporaryName() = default;
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName();
};

// The sample values a format holds, for those that hold values up to full scale only (integer
// and compressed formats): their encoders would wrap a sample beyond it. None for float and
// double formats, which hold any value.
struct SampleRange {
    FAUSTFLOAT low;
    FAUSTFLOAT high;
};
std::optional<SampleRange> sampleRange(int format);

class InputFile {
  public:
    // Opens the file for reading; a file that is missing, unreadable, a directory or not a sound
    // file throws a Failure with exitInput.
    explicit InputFile(const std::string& path);

    const SF_INFO& info() const { return info_; }
    const struct stat& identity() const { return identity_; }

    // Reads up to count interleaved frames; fewer only at the end of the file.
    sf_count_t read(FAUSTFLOAT* frames, sf_count_t count);

  private:
    std::string path_;
    Descriptor descriptor_;
    SoundFile file_;
    SF_INFO info_{};
    struct stat identity_{};
};

class OutputFile {
  public:
    // Creates the temporary file beside the target, for one channel at this rate in this format.
    // The target is the file the name leads to, through symbolic links. It must not be the input
    // file, a directory or anything but a regular file, and the name must not name another sound
    // format than the one written. Nothing is created when a check fails; a Failure has
    // exitInput when the target is the input, else exitOutput.
    OutputFile(const std::string& path, const struct stat& input, int rate, int format);
    // Destroyed without commit(), it closes and removes the temporary file: the target is left
    // as it was.

    void write(const FAUSTFLOAT* samples, sf_count_t count);

    // Finishes the file, flushes it to the disk and renames it over the target.
    void commit();

  private:
    [[noreturn]] void fail(const std::string& why) const;

    std::string path_;  // as given, for messages
    Descriptor directory_;  // the target's directory, in which both names are reached
    std::string name_;      // the target's name in it
    // Declared in this order so that the sound file is closed before its descriptor, and the
    // descriptor before the name is removed.
    TemporaryName temporary_;
    Descriptor descriptor_;
    SoundFile file_;
};

}  // namespace magnora::host
