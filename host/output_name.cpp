#include "output_name.h"

#include "command_line.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace magnora::host {

namespace {

std::string systemError(int error = errno) { return std::strerror(error); }

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A path's directory and last name, as the kernel splits it: "a/b" into "a" and "b", "b" into "."
// and "b". A path that ends in a slash, ".", or ".." names a directory: its name is then empty.
std::pair<std::string, std::string> split(const std::string& path)
{
    const std::filesystem::path p(path);
    std::string name = p.filename().string();
    if (name == "." || name == "..") name.clear();
    return {p.has_parent_path() ? p.parent_path().string() : ".", name};
}

// The longest chain of symbolic links followed, the kernel's own limit.
constexpr int maxLinks = 40;

// A link's text; none, with errno set, where it cannot be read. The links of /proc give no size.
std::optional<std::string> linkText(int directory, const std::string& name)
{
    for (std::size_t size = PATH_MAX;; size *= 2) {
        std::vector<char> text(size);
        const ssize_t n = readlinkat(directory, name.c_str(), text.data(), size);
        if (n < 0) return std::nullopt;
        if (std::size_t(n) < size) return std::string(text.data(), std::size_t(n));
    }
}

// The name the output is written under. A symbolic link is followed to the name it holds, as the
// shell's ">" follows it, also to a file not there yet, which the output creates (the link stays).
// Each link's text is read and resolved in the link's own directory, reached by descriptor, so
// that no path grows longer than the system takes.
OutputTarget followLinks(const std::string& path)
{
    auto [directory, name] = split(path);
    OutputTarget target{Descriptor(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
                        std::move(name), std::nullopt};
    for (int links = 0;; ++links) {
        if (target.directory.fd < 0) {
            failOutput(path, "cannot create a file in " + directory + ": " + systemError());
        }
        if (target.name.empty()) throw Failure{exitOutput, path + " is a directory"};
        struct stat s{};
        if (fstatat(target.directory.fd, target.name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return target;
            failOutput(path, systemError());
        }
        if (!S_ISLNK(s.st_mode)) {
            target.existing = s;
            return target;
        }
        if (links == maxLinks) failOutput(path, systemError(ELOOP));
        const std::optional<std::string> text = linkText(target.directory.fd, target.name);
        if (!text) failOutput(path, systemError());
        std::tie(directory, target.name) = split(*text);
        // An absolute text is reached from the root, as openat ignores the descriptor then.
        target.directory = Descriptor(
            openat(target.directory.fd, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
}

// The file the kernel opens by the name is the one replaced, or there is none. The kernel follows
// some links otherwise than by their text: those of /proc name an open file, which may have no
// name left (deleted, or made in memory); their text names no file, and writing by it would make
// a new file the user never named. A link it refuses to follow fails here with its reason, also
// one that leads nowhere yet: under fs.protected_symlinks, a link in a sticky directory that
// anyone may write (such as /tmp) is followed only for its owner, or where the directory's owner
// owns it too. Another user could plant one there to send the output over any file the runner may
// write, and the shell's ">" refuses it ("Permission denied").
void checkKernelReaches(const std::string& path, const OutputTarget& target,
                        const struct stat& input)
{
    struct stat reached{};
    if (fstatat(AT_FDCWD, path.c_str(), &reached, 0) != 0) {
        if (errno == ENOENT && !target.existing) return;  // a new file, for both
        failOutput(path, systemError());
    }
    if (sameFile(reached, input)) {
        throw Failure{exitInput, "the input and the output are the same file: " + path};
    }
    if (S_ISDIR(reached.st_mode)) throw Failure{exitOutput, path + " is a directory"};
    if (!S_ISREG(reached.st_mode)) throw Failure{exitOutput, path + " is not a regular file"};
    if (reached.st_nlink == 0) {
        failOutput(path, "it is an open file without a name (deleted, or made in memory): there "
                         "is no name to write it under");
    }
    if (!target.existing || !sameFile(*target.existing, reached)) {
        failOutput(path, "its links' text leads to another file than the one the system opens");
    }
}

// An existing file is replaced only where the shell's ">" could open it for writing: not where it
// is write-protected, on a read-only file system, or a program that is running. A rename needs
// only the directory's permission, and would replace it all the same. Opened without truncating
// and closed again, the file is left as it was.
void checkWritable(const std::string& path, const OutputTarget& target)
{
    const Descriptor file(openat(target.directory.fd, target.name.c_str(),
                                 O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) failOutput(path, systemError());
}

// "user alice (1234)", or "user 1234" where the system has no name for it.
std::string ownerName(const char* kind, unsigned id, const char* name)
{
    return std::string(kind) + " " + (name ? std::string(name) + " (" + std::to_string(id) + ")"
                                           : std::to_string(id));
}

std::string ownersOf(const struct stat& file)
{
    std::vector<char> buffer(1 << 16);
    passwd user{};
    passwd* u = nullptr;
    getpwuid_r(file.st_uid, &user, buffer.data(), buffer.size(), &u);
    std::string owners = ownerName("user", file.st_uid, u ? u->pw_name : nullptr);
    group team{};
    group* g = nullptr;
    getgrgid_r(file.st_gid, &team, buffer.data(), buffer.size(), &g);
    return owners + " and " + ownerName("group", file.st_gid, g ? g->gr_name : nullptr);
}

}  // namespace

void failOutput(const std::string& path, const std::string& why)
{
    throw Failure{exitOutput, "cannot write " + path + ": " + why};
}

OutputTarget findOutput(const std::string& path, const struct stat& input)
{
    OutputTarget target = followLinks(path);
    checkKernelReaches(path, target, input);
    if (target.existing) checkWritable(path, target);
    return target;
}

// A replaced file keeps its owner and group, as the shell's ">" keeps them by writing in place:
// a file shared through its group must not be taken from its owner. Only root may give a file to
// another user, and a user only to a group of their own; where the system refuses, the run stops.
void keepOwner(int fd, const struct stat& existing, const std::string& path)
{
    struct stat made{};
    if (fstat(fd, &made) != 0) failOutput(path, systemError());
    if (made.st_uid == existing.st_uid && made.st_gid == existing.st_gid) return;
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        const std::string why = systemError();
        failOutput(path, "it belongs to " + ownersOf(existing)
                             + ", and a file written in its place cannot be given to them ("
                             + why + ")");
    }
}

}  // namespace magnora::host
