// Sound files read and written through the program's own calls, each one checked.
//
// libsndfile loses some failures of its own reads and writes: the encoders that buffer (FLAC,
// Vorbis, Opus, MP3, the block codecs) write their last data inside sf_close and drop a failed
// write there, and a decoder may take a read error for the end of its file. Through libsndfile's
// virtual I/O every byte goes through the calls here instead: they finish what is interrupted or
// done in part, and keep the first failure, which the program checks after each call into
// libsndfile. libsndfile itself never sees a write fail.
#pragma once

#include <sndfile.h>

namespace magnora::host {

class CheckedIo {
  public:
    // Over a descriptor of a regular file, which stays open: its owner closes it after the
    // sound file.
    explicit CheckedIo(int fd) : fd_(fd) {}
    CheckedIo(const CheckedIo&) = delete;
    CheckedIo& operator=(const CheckedIo&) = delete;

    // The file as libsndfile opens it in this mode (SFM_READ or SFM_WRITE), from offset 0: null
    // where libsndfile refuses it, as sf_open does.
    SNDFILE* open(int mode, SF_INFO& info);

    // The errno of the first read, write or seek that failed; 0 while none has.
    int failure() const { return failure_; }

  private:
    static sf_count_t length(void* self);
    static sf_count_t seek(sf_count_t offset, int whence, void* self);
    static sf_count_t read(void* to, sf_count_t count, void* self);
    static sf_count_t write(const void* from, sf_count_t count, void* self);
    static sf_count_t tell(void* self);

    void fail(int error);

    int fd_;
    int failure_ = 0;
};

}  // namespace magnora::host
