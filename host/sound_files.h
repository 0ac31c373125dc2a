// The sound files of a run: the input, read block by block, and the output, written to a
// temporary file beside the target and renamed over it only when it is complete.
#pragma once

#include "checked_io.h"
#include "command_line.h"
#include "descriptor.h"
#include "output_name.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace magnora::host {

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
    // The frames the file holds, as its header counts them; none where libsndfile does not know.
    std::optional<std::uint64_t> frames() const;

    // Reads up to count interleaved frames; fewer only at the end of the file. A read that fails
    // throws a Failure with exitInput.
    sf_count_t read(FAUSTFLOAT* frames, sf_count_t count);

    // Once the file is read to its end: a warning where it held fewer frames than its header
    // counts (it was cut, perhaps while it was read); empty otherwise.
    std::string endedEarly() const;

  private:
    void checkReads() const;

    std::string path_;
    Descriptor descriptor_;
    std::optional<CheckedIo> io_;  // none for a pipe, which libsndfile reads itself
    SoundFile file_;
    SF_INFO info_{};
    struct stat identity_{};
    sf_count_t framesRead_ = 0;
};

class OutputFile {
  public:
    // Creates the temporary file beside the target, for one channel at this rate in this format,
    // to hold frames frames (where the length is known). The target is the file the name leads
    // to (see findOutput). The name must not name another sound format than the one written, the
    // format must be one the program writes safely, and the length one its header can count.
    // Nothing is created when a check fails; a Failure has exitInput when the target is the
    // input, else exitOutput.
    OutputFile(const std::string& path, const struct stat& input, int rate, int format,
               std::optional<std::uint64_t> frames);
    // Destroyed without commit(), it closes and removes the temporary file: the target is left
    // as it was.

    void write(const FAUSTFLOAT* samples, sf_count_t count);

    // Finishes the file, checks its header, flushes it to the disk and renames it over the
    // target.
    void commit();

  private:
    [[noreturn]] void fail(const std::string& why) const;
    void checkWrites() const;
    void checkHeader() const;

    std::string path_;  // as given, for messages
    int format_;
    OutputTarget target_;  // the directory in which both names are reached, and the target's name
    // Declared in this order so that the sound file is closed before its descriptor, and the
    // descriptor before the name is removed.
    TemporaryName temporary_;
    Descriptor descriptor_;
    std::optional<CheckedIo> io_;
    SoundFile file_;
    sf_count_t written_ = 0;
};

}  // namespace magnora::host
