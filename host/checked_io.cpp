#include "checked_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace magnora::host {

namespace {

CheckedIo& self(void* user) { return *static_cast<CheckedIo*>(user); }

}  // namespace

SNDFILE* CheckedIo::open(int mode, SF_INFO& info)
{
    static SF_VIRTUAL_IO calls{length, seek, read, write, tell};
    if (lseek(fd_, 0, SEEK_SET) != 0) {
        fail(errno);
        return nullptr;
    }
    return sf_open_virtual(&calls, mode, &info, this);
}

void CheckedIo::fail(int error)
{
    if (failure_ == 0) failure_ = error;
}

sf_count_t CheckedIo::length(void* user)
{
    CheckedIo& io = self(user);
    struct stat s{};
    if (fstat(io.fd_, &s) != 0) {
        io.fail(errno);
        return -1;
    }
    return s.st_size;
}

sf_count_t CheckedIo::seek(sf_count_t offset, int whence, void* user)
{
    CheckedIo& io = self(user);
    const off_t at = lseek(io.fd_, offset, whence);
    if (at < 0) io.fail(errno);
    return at;
}

sf_count_t CheckedIo::tell(void* user) { return seek(0, SEEK_CUR, user); }

// Reads until count bytes are in or the file ends; fewer only at its end or on a failure.
sf_count_t CheckedIo::read(void* to, sf_count_t count, void* user)
{
    CheckedIo& io = self(user);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(io.fd_, static_cast<char*>(to) + done, std::size_t(count - done));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            io.fail(errno);
            break;
        }
        done += n;
    }
    return done;
}

// Writes all count bytes. Once a write has failed, the rest of this one and every later one are
// skipped as though written (the position moves on all the same): libsndfile carries on as after
// whole writes, so that none of its own failure paths runs (some of which leak, or worse), and the
// program stops at its next check.
sf_count_t CheckedIo::write(const void* from, sf_count_t count, void* user)
{
    CheckedIo& io = self(user);
    sf_count_t done = 0;
    while (io.failure_ == 0 && done < count) {
        const ssize_t n =
            ::write(io.fd_, static_cast<const char*>(from) + done, std::size_t(count - done));
        if (n > 0) {
            done += n;
        } else if (n == 0 || errno != EINTR) {
            io.fail(n < 0 ? errno : ENOSPC);  // a write that takes nothing: a full disk
        }
    }
    if (done < count && lseek(io.fd_, count - done, SEEK_CUR) < 0) io.fail(errno);
    return count;
}

}  // namespace magnora::host
