// Preloaded into a file program by the host tests (LD_PRELOAD), to show what no output file
// shows:
// - MAGNORA_SHIM_LOG=<file>: every fsync and renameat is logged there, a line each, with the
//   paths of the files it concerns, in the order the program makes them;
// - MAGNORA_SHIM_OTHER_DEVICE=<name>: fstatat reports a file of that name as on another device
//   (st_dev changed, st_ino kept), as a file of the same inode number on another file system.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

void log(const std::string& line)
{
    const char* file = std::getenv("MAGNORA_SHIM_LOG");
    if (!file) return;
    const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) < 0) std::abort();
    close(fd);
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
    return next<Renameat>("renameat")(fromDirectory, from, toDirectory, to);
}

extern "C" int fstatat(int directory, const char* name, struct stat* status, int flags)
{
    using Fstatat = int(int, const char*, struct stat*, int);
    const int result = next<Fstatat>("fstatat")(directory, name, status, flags);
    const char* other = std::getenv("MAGNORA_SHIM_OTHER_DEVICE");
    const char* slash = std::strrchr(name, '/');
    const char* file = slash ? slash + 1 : name;
    if (result == 0 && other && std::strcmp(file, other) == 0) status->st_dev += 1;
    return result;
}
