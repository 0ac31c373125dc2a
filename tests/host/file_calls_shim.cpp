// Preloaded into a file program by the host tests (LD_PRELOAD), to show what no output file
// shows, or to make a moment happen that a test cannot time from outside:
// - MAGNORA_SHIM_LOG=<file>: every fsync and renameat is logged there, a line each, with the
//   paths of the files it concerns, in the order the program makes them, and so is each hidden
//   file the program creates, with the permissions it has as it is made ("create <path> 600");
// - MAGNORA_SHIM_OTHER_DEVICE=<name>: fstatat reports a file of that name as on another device
//   (st_dev changed, st_ino kept), as a file of the same inode number on another file system;
// - MAGNORA_SHIM_READ_ERROR=<name>:<offset>: a read of the file of that name (or of a name that
//   starts so, where it ends in '*') that starts at or past offset fails with EIO, as on a
//   failing disk;
// - MAGNORA_SHIM_CUT=<name>:<offset>:<size>: the first read of that file at or past offset cuts it
//   to size bytes first, as another program truncating it meanwhile;
// - MAGNORA_SHIM_BYTE=<name>:<offset>:<value>[:<value>...]: a read of that file that covers
//   offset gets the byte value there instead of the one in the file, and the further values in
//   the bytes after it, as from a header written wrong;
// - MAGNORA_SHIM_PLANT=<path>: just before the program first creates a hidden file (its temporary
//   output), a symbolic link to path is planted under that name, as by another user who guessed it;
// - MAGNORA_SHIM_STOP_AFTER=create|rename: SIGTERM to the program right after it creates its
//   hidden temporary file, or right after a rename.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

template <typename Function>
Function* next(const char* name)
{
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

std::string pathOf(int fd)
{
    char link[64], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path);
    return n < 0 ? "?" : std::string(path, std::size_t(n));
}

// The programs reach their output's names from its directory's descriptor.
std::string pathAt(int directory, const char* name)
{
    return name[0] == '/' ? name : pathOf(directory) + "/" + name;
}

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

const char* setting(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

void log(const std::string& line)
{
    const char* file = setting("MAGNORA_SHIM_LOG");
    if (!file) return;
    const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) < 0) std::abort();
    close(fd);
}

bool stopAfter(const char* moment)
{
    const char* when = setting("MAGNORA_SHIM_STOP_AFTER");
    return when && std::strcmp(when, moment) == 0;
}

// A read setting, "<name>:<offset>[:<number>...]", where it concerns the file open as fd.
struct ReadSetting {
    long long offset = 0;
    std::vector<long long> numbers;
};

std::optional<ReadSetting> readSetting(const char* variable, int fd)
{
    const char* value = setting(variable);
    char name[NAME_MAX + 1];
    ReadSetting read;
    int end = 0;
    if (!value || std::sscanf(value, "%255[^:]:%lld%n", name, &read.offset, &end) < 2) return std::nullopt;
    for (const char* rest = value + end; *rest == ':';) {
        char* after = nullptr;
        read.numbers.push_back(std::strtoll(rest + 1, &after, 10));
        rest = after;
    }
    const std::string pattern = name, file = nameOf(pathOf(fd));
    const bool named = pattern.ends_with('*') ? file.starts_with(pattern.substr(0, pattern.size() - 1))
                                              : file == pattern;
    return named ? std::optional(read) : std::nullopt;
}

}  // namespace

extern "C" int fsync(int fd)
{
    log("fsync " + pathOf(fd));
    return next<int(int)>("fsync")(fd);
}

extern "C" int renameat(int fromDirectory, const char* from, int toDirectory, const char* to)
{
    log("rename " + pathAt(fromDirectory, from) + " " + pathAt(toDirectory, to));
    using Renameat = int(int, const char*, int, const char*);
    const int result = next<Renameat>("renameat")(fromDirectory, from, toDirectory, to);
    if (result == 0 && stopAfter("rename")) kill(getpid(), SIGTERM);
    return result;
}

extern "C" int fstatat(int directory, const char* name, struct stat* status, int flags)
{
    using Fstatat = int(int, const char*, struct stat*, int);
    const int result = next<Fstatat>("fstatat")(directory, name, status, flags);
    const char* other = setting("MAGNORA_SHIM_OTHER_DEVICE");
    if (result == 0 && other && nameOf(name) == other) status->st_dev += 1;
    return result;
}

extern "C" int openat(int directory, const char* name, int flags, ...)
{
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list arguments;
        va_start(arguments, flags);
        mode = mode_t(va_arg(arguments, int));
        va_end(arguments);
    }
    const bool hidden = (flags & O_CREAT) && nameOf(name).starts_with(".");
    static bool planted = false;
    if (const char* target = setting("MAGNORA_SHIM_PLANT"); hidden && target && !planted) {
        planted = true;
        if (symlinkat(target, directory, name) != 0) std::abort();
    }
    const int fd = next<int(int, const char*, int, ...)>("openat")(directory, name, flags, mode);
    if (struct stat made{}; fd >= 0 && hidden && fstat(fd, &made) == 0) {
        char permissions[8];
        std::snprintf(permissions, sizeof permissions, "%o", unsigned(made.st_mode & 07777));
        log("create " + pathAt(directory, name) + " " + permissions);
    }
    if (fd >= 0 && hidden && stopAfter("create")) kill(getpid(), SIGTERM);
    return fd;
}

extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (const auto fail = readSetting("MAGNORA_SHIM_READ_ERROR", fd); fail && at >= fail->offset) {
        errno = EIO;
        return -1;
    }
    static bool cut = false;
    if (const auto cutting = readSetting("MAGNORA_SHIM_CUT", fd); cutting && !cut && at >= cutting->offset) {
        cut = true;
        if (cutting->numbers.empty() || truncate(pathOf(fd).c_str(), cutting->numbers[0]) != 0) std::abort();
    }
    const ssize_t n = next<ssize_t(int, void*, size_t)>("read")(fd, buffer, count);
    if (const auto bytes = readSetting("MAGNORA_SHIM_BYTE", fd)) {
        for (std::size_t i = 0; i < bytes->numbers.size(); ++i) {
            const long long offset = bytes->offset + static_cast<long long>(i);
            if (at <= offset && offset < at + n) {
                static_cast<unsigned char*>(buffer)[offset - at] = static_cast<unsigned char>(bytes->numbers[i]);
            }
        }
    }
    return n;
}
