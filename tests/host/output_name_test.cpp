// The file programs' output name, treated as the shell's ">" treats it: an existing file that ">"
// could not write is refused, a replaced file keeps its owner, symbolic links are followed where
// and as the kernel follows them, and the temporary file is made new, under held stop signals and
// a name of whole characters. Cases that need another user are run where the test is root.
#include "host_program.h"

#include <sys/file.h>
#include <sys/mman.h>

namespace host_test {
namespace {

constexpr uid_t otherUser = 65534;  // nobody
constexpr gid_t sharedGroup = 100;  // users

class OutputName : public HostProgram {
  protected:
    void SetUp() override
    {
        HostProgram::SetUp();
        writeSound(dir / "in.wav", testSignal(500, 440.0, 880.0));
    }

    // Lets another user reach and write the directory, and read the input.
    void shareDirectory() const
    {
        fs::permissions(dir, fs::perms::all);
        fs::permissions(dir / "in.wav", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    }
};

// An existing file that the shell's ">" could not open for writing is refused, with the system's
// reason, and left as it was: one that is write-protected (its owner is another user where the
// test is root, for whom no file is protected), and a program that is running (a copy of the file
// program writing over itself through /proc/self/exe).
TEST_F(OutputName, FileTheShellCannotWriteIsRefused)
{
    if (geteuid() == 0 && !startedAsRoot) {
        GTEST_SKIP() << "root of a user namespace that an earlier test of this process made: no "
                        "file is protected from it, and it has no other user to run as";
    }
    std::ofstream(dir / "protected.wav") << "previous output";
    fs::permissions(dir / "protected.wav", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Child protectedRun;
    if (startedAsRoot) {
        shareDirectory();
        ASSERT_EQ(chown(path("protected.wav").c_str(), otherUser, otherUser), 0);
        protectedRun.user = {otherUser, otherUser};
    }
    std::string why;
    protectedRun.program = programCopy(protectedRun, why);
    if (protectedRun.program.empty()) GTEST_SKIP() << why;
    const auto before = snapshot();
    Result r = run({path("in.wav"), path("protected.wav")}, protectedRun);
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(contains(r.err, "cannot write " + path("protected.wav") + ": Permission denied")) << r.err;
    EXPECT_EQ(snapshot(), before);

    Child copy;
    copy.program = protectedRun.program;
    r = run({path("in.wav"), "/proc/self/exe"}, copy);
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(contains(r.err, "cannot write /proc/self/exe: Text file busy")) << r.err;
    EXPECT_EQ(contents(dir / "program"), contents(MAGNORA_HOST_PROGRAM));
}

// An existing output on a read-only file system, where the test can mount one.
TEST_F(OutputName, FileOnAReadOnlyFileSystemIsRefused)
{
    const fs::path mounted = dir / "mounted";
    fs::create_directory(mounted);
    SmallFileSystem readOnly;
    std::string why;
    if (!readOnly.mount(mounted, 1 << 20, why)) GTEST_SKIP() << why;
    const std::string out = (mounted / "out.wav").string();
    std::ofstream(mounted / "out.wav") << "previous output";
    ASSERT_TRUE(readOnly.makeReadOnly());
    const Result r = run({path("in.wav"), out});
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(contains(r.err, "cannot write " + out + ": Read-only file system")) << r.err;
    EXPECT_EQ(contents(mounted / "out.wav"), "previous output");
}

// A replaced file keeps its owner and group, as ">" keeps them by writing in place. Root may give
// the new file to anyone; a user only to a group of their own, and no file to another user: then
// the run is refused, naming the owner, and the file is left to its owner as it was.
TEST_F(OutputName, ReplacedFileKeepsItsOwner)
{
    if (!startedAsRoot) GTEST_SKIP() << "needs root, to make files of other users";
    shareDirectory();
    Child asOtherUser;
    asOtherUser.user = {otherUser, otherUser};
    std::string why;
    const std::string program = programCopy(asOtherUser, why);
    if (program.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        std::optional<std::pair<uid_t, gid_t>> runner;  // none: root
        bool replaced;
    };
    const Case cases[] = {
        {"root replaces another user's file", 1234, sharedGroup, std::nullopt, true},
        {"a member of the file's group replaces another user's file", 1234, sharedGroup, std::pair{otherUser, otherUser}, false},
        {"a user replaces their own file of a group they are in", otherUser, sharedGroup, std::pair{otherUser, otherUser}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir / "shared.wav") << "previous output";
        ASSERT_EQ(chown(path("shared.wav").c_str(), c.owner, c.group), 0);
        fs::permissions(dir / "shared.wav", fs::perms(0660));
        const auto before = snapshot();
        Child child;
        child.user = c.runner;
        child.groups = {sharedGroup};
        child.program = program;
        const Result r = run({path("in.wav"), path("shared.wav")}, child);
        struct stat after{};
        ASSERT_EQ(stat(path("shared.wav").c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, c.owner);
        EXPECT_EQ(after.st_gid, c.group);
        EXPECT_EQ(after.st_mode & 07777, 0660u);
        if (c.replaced) {
            ASSERT_EQ(r.status, 0) << r.err;
            expectSameBits(readSound(dir / "shared.wav").samples, direct(readSound(dir / "in.wav").samples, {}));
        } else {
            EXPECT_EQ(r.status, 5);
            EXPECT_TRUE(contains(r.err, "cannot write " + path("shared.wav") + ": it belongs to user 1234")) << r.err;
            EXPECT_EQ(snapshot(), before);
        }
        fs::remove(dir / "shared.wav");
    }
}

// Links that the kernel follows otherwise than by their text: a /proc/self/fd link to a file
// deleted since it was opened, and to a file made in memory. Their text names no file, and
// writing by it would make one the user never named ("gone.wav (deleted)", "/memfd:...").
TEST_F(OutputName, OpenFileWithoutANameIsRefused)
{
    const int deleted = open(path("gone.wav").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(deleted, 0);
    fs::remove(dir / "gone.wav");
    const int memory = memfd_create("magnora-output", 0);
    ASSERT_GE(memory, 0);
    const auto before = snapshot();
    for (const int fd : {deleted, memory}) {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        SCOPED_TRACE(link);
        const Result r = run({path("in.wav"), link});
        EXPECT_EQ(r.status, 5);
        EXPECT_TRUE(contains(r.err, "cannot write " + link + ": it is an open file without a name")) << r.err;
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_FALSE(fs::exists("/memfd:magnora-output (deleted)"));
    close(deleted);
    close(memory);
}

// A /proc/self/fd link to a file that a mount has covered since it was opened: its text names a
// place where another file system now stands, with no file of that name there, or another file.
// The file replaced must be the one the kernel opens, so the run is refused rather than writing
// to another file. Where the test can mount one.
TEST_F(OutputName, OpenFileThatItsNameNoLongerReachesIsRefused)
{
    fs::create_directory(dir / "covered");
    std::ofstream(dir / "covered" / "out.wav") << "previous output";
    const int covered = open(path("covered/out.wav").c_str(), O_WRONLY);
    ASSERT_GE(covered, 0);
    const std::string link = "/proc/self/fd/" + std::to_string(covered);
    for (const bool otherFile : {false, true}) {
        SCOPED_TRACE(otherFile ? "its name reaches another file" : "its name reaches no file");
        SmallFileSystem over;
        std::string why;
        if (!over.mount(dir / "covered", 1 << 20, why)) {
            close(covered);
            GTEST_SKIP() << why;
        }
        if (otherFile) std::ofstream(dir / "covered" / "out.wav") << "another file";
        const auto before = snapshot();
        const Result r = run({path("in.wav"), link});
        EXPECT_EQ(r.status, 5);
        EXPECT_TRUE(contains(r.err, "cannot write " + link + ": its links' text leads to another file")) << r.err;
        EXPECT_EQ(snapshot(), before);
    }
    close(covered);
}

// fs.protected_symlinks on for the test's run, where it may turn it on (root), and as it was after.
// The tests of every configuration take turns (a lock on a file), so that none turns it off under
// another.
class ProtectedSymlinks {
  public:
    ProtectedSymlinks() : lock_(open("/tmp/magnora-protected-symlinks.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (lock_ >= 0) flock(lock_, LOCK_EX);
        std::ifstream(setting) >> previous_;
        if (previous_ == 0 && startedAsRoot) std::ofstream(setting) << 1;
    }
    ~ProtectedSymlinks()
    {
        if (previous_ == 0 && startedAsRoot) std::ofstream(setting) << 0;
        if (lock_ >= 0) close(lock_);
    }

    // Whether the kernel applies it now.
    bool on() const
    {
        int value = 1;
        std::ifstream(setting) >> value;
        return value != 0;
    }

  private:
    static constexpr const char* setting = "/proc/sys/fs/protected_symlinks";
    int lock_;
    int previous_ = 1;
};


// A link planted by another user in a sticky directory that anyone may write (as /tmp) is
// followed only where the kernel follows it for ">" (fs.protected_symlinks refuses it): to an
// existing file, and to a file not there yet. A link of the runner's own there is followed.
TEST_F(OutputName, LinkInASharedDirectoryIsFollowedAsTheKernelFollowsIt)
{
    if (!startedAsRoot) GTEST_SKIP() << "needs root, to make a link of another user";
    const ProtectedSymlinks protection;
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    std::ofstream(dir / "victim.wav") << "victim";
    struct Case {
        const char* link;
        const char* target;
        uid_t owner;
    };
    const Case cases[] = {
        {"planted.wav", "victim.wav", otherUser},
        {"dangling.wav", "new.wav", otherUser},
        {"own.wav", "mine.wav", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const fs::path link = shared / c.link;
        fs::create_symlink(dir / c.target, link);
        ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
        // What the kernel does with the link when it opens the name.
        struct stat s{};
        const bool kernelFollows = stat(link.c_str(), &s) == 0 || errno == ENOENT;
        const auto before = snapshot();
        const Result r = run({path("in.wav"), link.string()});
        if (kernelFollows) {
            ASSERT_EQ(r.status, 0) << r.err;
            expectSameBits(readSound(dir / c.target).samples, direct(readSound(dir / "in.wav").samples, {}));
        } else {
            EXPECT_EQ(r.status, 5);
            EXPECT_TRUE(contains(r.err, "cannot write " + link.string() + ": Permission denied")) << r.err;
            EXPECT_EQ(snapshot(), before);
        }
        if (protection.on()) {
            EXPECT_EQ(c.owner == otherUser, !kernelFollows);
        }
    }
    // Without the setting every link was followed: the refusal went untested.
    if (!protection.on()) {
        GTEST_SKIP() << "fs.protected_symlinks is off and cannot be turned on here: a planted link "
                        "was not refused, the links were only followed";
    }
}

// A relative link is resolved in its own directory: one in a directory whose path, with the
// link's text, is longer than the longest path is written through, as ">" writes through it.
TEST_F(OutputName, RelativeLinkBeyondTheLongestPath)
{
    std::string deep = dir.string();
    while (deep.size() < 3900) deep += "/" + std::string(199, 'd') + "x";
    fs::create_directories(deep);
    const std::string text = std::string(240, 't') + ".wav";
    const std::string link = deep + "/link.wav";
    fs::create_symlink(text, link);
    ASSERT_GT(deep.size() + 1 + text.size(), std::size_t(PATH_MAX));
    ASSERT_LT(link.size(), std::size_t(PATH_MAX));
    const Result r = run({path("in.wav"), link});
    ASSERT_EQ(r.status, 0) << r.err;
    expectSameBits(readSound(deep, text).samples, direct(readSound(dir / "in.wav").samples, {}));
    EXPECT_TRUE(fs::is_symlink(link));
    // Its path is too long to remove by name.
    const int at = open(deep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(unlinkat(at, text.c_str(), 0), 0);
    close(at);
}

// Links are followed as the kernel follows them: a link whose text is longer than 256 bytes (a
// name in a directory of a long name), and a chain of 40 links, are written through; a chain of
// 41 is more than the kernel follows, and is refused with its reason, every file as it was.
TEST_F(OutputName, LinksAreFollowedAsTheKernelFollowsThem)
{
    const std::string longName = std::string(200, 'd'), longText = longName + "/" + std::string(200, 'f') + ".wav";
    fs::create_directory(dir / longName);
    ASSERT_GT(longText.size(), 256u);
    struct Case {
        const char* name;
        int links;
        std::string text;  // the last link's: the file's name in the test's directory
        bool written;
    };
    const Case cases[] = {
        {"a link of a long text", 1, longText, true},
        {"40 links", 40, "out.wav", true},
        {"41 links", 41, "out.wav", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir / c.text) << "previous output";
        // link0.wav -> link1.wav -> ... -> the last link -> the file.
        for (int i = 0; i < c.links; ++i) {
            const std::string next = i + 1 < c.links ? "link" + std::to_string(i + 1) + ".wav" : c.text;
            fs::create_symlink(next, dir / ("link" + std::to_string(i) + ".wav"));
        }
        const auto before = snapshot();
        const Result r = run({path("in.wav"), path("link0.wav")});
        if (c.written) {
            ASSERT_EQ(r.status, 0) << r.err;
            expectSameBits(readSound(dir / c.text).samples, direct(readSound(dir / "in.wav").samples, {}));
            EXPECT_TRUE(fs::is_symlink(dir / "link0.wav"));
        } else {
            EXPECT_EQ(r.status, 5);
            EXPECT_TRUE(contains(r.err, "cannot write " + path("link0.wav") + ": Too many levels of symbolic links")) << r.err;
            EXPECT_EQ(snapshot(), before);
        }
        for (int i = 0; i < c.links; ++i) fs::remove(dir / ("link" + std::to_string(i) + ".wav"));
        fs::remove(dir / c.text);
    }
}

// The temporary file that will replace an existing output is private from the moment it is made
// (0600), and takes the old file's permissions only after: made open to others, it could be
// opened for writing by another user in that moment, who could change the output later whatever
// permissions it then took. A preloaded shim logs its permissions as it is made; the run's umask
// is 0, so that it masks none.
TEST_F(OutputName, TemporaryFileIsPrivateUntilItTakesTheOldPermissions)
{
    std::ofstream(dir / "out.wav") << "previous output";
    fs::permissions(dir / "out.wav", fs::perms(0644));
    Child child;
    child.umask = 0;
    child.environment = withShim({{"MAGNORA_SHIM_LOG", (logs / "calls").string()}});
    const Result r = run({path("in.wav"), path("out.wav")}, child);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string calls = contents(logs / "calls");
    const std::size_t at = calls.find("create ");
    ASSERT_NE(at, std::string::npos) << calls;
    std::istringstream created(calls.substr(at + 7));
    std::string temporary, permissions;
    created >> temporary >> permissions;
    EXPECT_TRUE(isHiddenOutWav(fs::path(temporary).filename().string())) << temporary;
    EXPECT_EQ(permissions, "600");
    EXPECT_EQ(fs::status(dir / "out.wav").permissions(), fs::perms(0644));
}

// The temporary file is made new (O_EXCL): an entry already at its name, here a link to another
// file planted by a preloaded shim as by someone who guessed the name, is never written through;
// the program takes another name.
TEST_F(OutputName, TemporaryFileIsMadeNew)
{
    std::ofstream(dir / "victim.wav") << "victim";
    Child child;
    child.environment = withShim({{"MAGNORA_SHIM_PLANT", path("victim.wav")}});
    const Result r = run({path("in.wav"), path("out.wav")}, child);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contents(dir / "victim.wav"), "victim");
    expectSameBits(readSound(dir / "out.wav").samples, direct(readSound(dir / "in.wav").samples, {}));
}

// The stop signals are held while the temporary file is made and named for the handler, and from
// the rename on. A stop (SIGTERM from a preloaded shim) just after the file is made leaves
// nothing; one just after the rename finds the run complete: the new output stays, status 0, and
// no word of an output left as it was.
TEST_F(OutputName, StopAroundTheTemporaryFile)
{
    std::ofstream(dir / "out.wav") << "previous output";
    const auto before = snapshot();
    Child child;
    child.environment = withShim({{"MAGNORA_SHIM_STOP_AFTER", "create"}});
    Result r = run({path("in.wav"), path("out.wav")}, child);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(snapshot(), before);

    child.environment = withShim({{"MAGNORA_SHIM_STOP_AFTER", "rename"}});
    r = run({path("in.wav"), path("out.wav")}, child);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "left as it was")) << r.err;
    expectSameBits(readSound(dir / "out.wav").samples, direct(readSound(dir / "in.wav").samples, {}));
}

bool isUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t j = 1; j < length; ++j) {
            if ((static_cast<unsigned char>(text[i + j]) & 0xc0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// The temporary name of the longest output name of two-byte characters is cut at the start of a
// character: it stays valid UTF-8. A preloaded shim logs the rename that shows it.
TEST_F(OutputName, TemporaryNameIsCutBetweenCharacters)
{
    std::string name;
    while (name.size() + 2 + 4 <= 255) name += "\xc3\xa9";
    name += std::string(255 - 4 - name.size(), 'b') + ".wav";
    Child child;
    child.environment = withShim({{"MAGNORA_SHIM_LOG", (logs / "calls").string()}});
    const Result r = run({path("in.wav"), path(name)}, child);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string calls = contents(logs / "calls");
    const std::size_t at = calls.find("rename ");
    ASSERT_NE(at, std::string::npos) << calls;
    const std::string from = calls.substr(at + 7, calls.find(' ', at + 7) - at - 7);
    const std::string temporary = fs::path(from).filename().string();
    EXPECT_LE(temporary.size(), 255u);
    EXPECT_TRUE(temporary.starts_with(".\xc3\xa9")) << temporary;
    EXPECT_TRUE(isUtf8(temporary)) << temporary;
}

}  // namespace
}  // namespace host_test
