// What the file programs' tests share: sound files in the program's sample type, the class
// driven as the program drives it, and a fixture that runs the program of this configuration in a
// directory of its own, with its standard streams, limits and environment as a test asks.
#pragma once

#include "float_modes.h"
#include "golden_data.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host_test {

namespace fs = std::filesystem;

// Samples go through files in the program's own sample type, so that no conversion hides a
// difference.
constexpr int sampleFormat = sizeof(FAUSTFLOAT) == 8 ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT;
constexpr int floatWav = SF_FORMAT_WAV | sampleFormat;
constexpr int rate = magnora::designRate;
constexpr int defaultBlock = 64;  // the program's block size without -bs

using Signal = std::vector<FAUSTFLOAT>;
// A control as typed on the command line: label and value text.
using Controls = std::vector<std::pair<std::string, std::string>>;

struct Sound {
    SF_INFO info{};
    Signal samples;  // interleaved
};

inline sf_count_t writeFrames(SNDFILE* f, const double* p, sf_count_t n) { return sf_writef_double(f, p, n); }
inline sf_count_t writeFrames(SNDFILE* f, const float* p, sf_count_t n) { return sf_writef_float(f, p, n); }
inline sf_count_t readFrames(SNDFILE* f, double* p, sf_count_t n) { return sf_readf_double(f, p, n); }
inline sf_count_t readFrames(SNDFILE* f, float* p, sf_count_t n) { return sf_readf_float(f, p, n); }

inline void writeSound(const fs::path& path, const Signal& interleaved, int channels = 1,
                int format = floatWav, int fileRate = rate)
{
    SF_INFO info{};
    info.samplerate = fileRate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const sf_count_t frames = sf_count_t(interleaved.size()) / channels;
    EXPECT_EQ(writeFrames(file, interleaved.data(), frames), frames);
    sf_close(file);
}

// Through a descriptor: libsndfile takes no name as long as the longest path.
// The file name in the directory, reached from the directory: the path of both may be longer than
// a call takes.
inline Sound readSound(const fs::path& path, const std::string& name = "")
{
    Sound sound;
    const int at = name.empty() ? AT_FDCWD : open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    SNDFILE* file = sf_open_fd(openat(at, name.empty() ? path.c_str() : name.c_str(), O_RDONLY | O_CLOEXEC),
                               SFM_READ, &sound.info, SF_TRUE);
    if (at >= 0) close(at);
    if (!file) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return sound;
    }
    sound.samples.resize(std::size_t(sound.info.frames * sound.info.channels));
    EXPECT_EQ(readFrames(file, sound.samples.data(), sound.info.frames), sound.info.frames);
    sf_close(file);
    return sound;
}

// Two sines and a little white noise, loud enough to drive the saturator.
inline Signal testSignal(std::size_t n, double f1, double f2, double scale = 1)
{
    Signal s(n);
    std::uint32_t noise = 12345u;
    for (std::size_t i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = double(i) / rate;
        s[i] = FAUSTFLOAT(scale * (0.5 * std::sin(2 * std::numbers::pi * f1 * t) + 0.3 * std::sin(2 * std::numbers::pi * f2 * t)
                                   + 0.1 * (double(noise) / 2147483648.0 - 1.0)));
    }
    return s;
}

// The class as the program drives it: init with the file's rate, the option values written into
// the zones (strtod, converted to FAUSTFLOAT), then blocks of the given size, the tail in blocks
// of silence after the input, each compute under the hosts' floating-point modes.
inline std::unique_ptr<test::Probe> initialised(const Controls& controls, int fileRate = rate)
{
    auto d = std::make_unique<test::Probe>();
    d->init(fileRate);
    for (const auto& [label, text] : controls) d->setZone(label, FAUSTFLOAT(std::strtod(text.c_str(), nullptr)));
    return d;
}

inline Signal underHostModes(dsp& d, const Signal& input, int block, unsigned modes = magnora::hostFloatModes)
{
    Signal output(input.size());
    for (std::size_t start = 0; start < input.size(); start += std::size_t(block)) {
        const int n = int(std::min<std::size_t>(std::size_t(block), input.size() - start));
        FAUSTFLOAT* in = const_cast<FAUSTFLOAT*>(input.data()) + start;
        FAUSTFLOAT* out = output.data() + start;
        const magnora::ScopedFloatModes scoped(modes);
        d.compute(n, &in, &out);
    }
    return output;
}

inline Signal direct(const Signal& input, const Controls& controls, int block = defaultBlock,
              int tail = 0, int fileRate = rate)
{
    auto d = initialised(controls, fileRate);
    Signal out = underHostModes(*d, input, block);
    const Signal t = underHostModes(*d, Signal(std::size_t(tail), FAUSTFLOAT(0)), block);
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

// Same length and the same bit pattern in every sample; reports the first difference.
inline void expectSameBits(const Signal& actual, const Signal& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (test::bits(actual[i]) != test::bits(expected[i])) {
            FAIL() << "sample " << i << ": " << actual[i] << " instead of " << expected[i];
        }
    }
}

inline std::vector<std::string> options(const Controls& controls)
{
    std::vector<std::string> args;
    for (const auto& [label, text] : controls) {
        std::string option = "-";
        for (char c : label) option += char(std::tolower(static_cast<unsigned char>(c)));
        args.push_back(option);
        args.push_back(text);
    }
    return args;
}

inline std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool contains(const std::string& text, const std::string& words) { return text.find(words) != std::string::npos; }

// The name of the temporary file that becomes out.wav: hidden beside it, six letters or digits more.
inline bool isHiddenOutWav(const std::string& name)
{
    const std::string start = ".out.wav.";
    return name.size() == start.size() + 6 && name.starts_with(start)
           && std::all_of(name.begin() + long(start.size()), name.end(),
                          [](unsigned char c) { return std::isalnum(c); });
}

struct Result {
    int status;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    int signal = 0;  // the signal that ended the process, or 0 where it exited
};

// Where a run's standard output or error goes.
enum class Stream { file, fullDisk, closed, closedPipe };

// How a run's process starts, besides its arguments.
struct Child {
    rlim_t fileSizeLimit = 0;      // RLIMIT_FSIZE, when not 0
    rlim_t addressSpaceLimit = 0;  // RLIMIT_AS, when not 0
    std::optional<mode_t> umask;
    Stream out = Stream::file;
    Stream err = Stream::file;
    std::vector<std::pair<std::string, std::string>> environment;  // set or replaced
    // Another user to run as (the test must be root): user and group ids, further groups.
    std::optional<std::pair<uid_t, gid_t>> user;
    std::vector<gid_t> groups;
    std::string program;  // a copy of the program to run instead, where not empty
};

// The sanitizers' options of this process with more, for a run.
inline std::pair<std::string, std::string> sanitizerOptions(const std::string& more)
{
    const char* options = std::getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS", std::string(options ? options : "") + ":" + more};
}

// A run's environment that preloads the file-call shim with these settings. AddressSanitizer
// would have its runtime first among the libraries, and is told not to mind.
inline std::vector<std::pair<std::string, std::string>> withShim(std::vector<std::pair<std::string, std::string>> settings)
{
    settings.emplace_back("LD_PRELOAD", MAGNORA_FILE_CALLS_SHIM);
    settings.push_back(sanitizerOptions("verify_asan_link_order=0"));
    return settings;
}

// Points a standard descriptor where a run wants it; file is the log file for it.
inline void connect(int descriptor, Stream stream, int file)
{
    int pipeEnds[2];
    switch (stream) {
        case Stream::file: dup2(file, descriptor); break;
        case Stream::fullDisk: dup2(open("/dev/full", O_WRONLY | O_CLOEXEC), descriptor); break;
        case Stream::closed: close(descriptor); break;
        case Stream::closedPipe:
            if (pipe2(pipeEnds, O_CLOEXEC) != 0) _exit(126);
            close(pipeEnds[0]);
            dup2(pipeEnds[1], descriptor);
            break;
    }
}

class HostProgram : public ::testing::Test {
  protected:
    fs::path dir;   // the files a run reads and writes
    fs::path logs;  // the runs' standard output and error

    void SetUp() override
    {
        dir = makeDirectory();
        logs = makeDirectory();
    }

    void TearDown() override
    {
        fs::remove_all(dir);
        fs::remove_all(logs);
    }

    static fs::path makeDirectory()
    {
        std::string pattern = (fs::temp_directory_path() / "magnora-host-XXXXXX").string();
        if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp";
        return pattern;
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Starts the program with these arguments as the child asks, its standard output and error
    // going to files unless asked otherwise. Signals have their default actions, none blocked,
    // whatever the test runner's are, and no core file is written. A child that cannot become the
    // user asked or start the program says why on its standard error (status 126 or 127), so that
    // a fault of the test's set-up never reads as one of the program.
    pid_t start(const std::vector<std::string>& args, const Child& child = {})
    {
        std::vector<std::string> all{child.program.empty() ? MAGNORA_HOST_PROGRAM : child.program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string cannotStart = "test: cannot start " + all[0] + ": ";
        const int out = open((logs / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open((logs / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid = fork();
        if (pid == 0) {
            // Only calls that are safe between fork and exec: the message's text is made before.
            const auto failed = [](std::string_view what, int status) {
                const char* why = strerrordesc_np(errno);
                const iovec parts[] = {{const_cast<char*>(what.data()), what.size()},
                                       {const_cast<char*>(why), std::strlen(why)},
                                       {const_cast<char*>("\n"), 1}};
                [[maybe_unused]] const ssize_t said = writev(STDERR_FILENO, parts, 3);
                _exit(status);
            };
            connect(1, child.out, out);
            connect(2, child.err, err);
            const auto limit = [](int resource, rlim_t value) {
                const rlimit l{value, value};
                setrlimit(resource, &l);
            };
            if (child.fileSizeLimit != 0) limit(RLIMIT_FSIZE, child.fileSizeLimit);
            if (child.addressSpaceLimit != 0) limit(RLIMIT_AS, child.addressSpaceLimit);
            limit(RLIMIT_CORE, 0);
            if (child.umask) umask(*child.umask);
            if (child.user) {
                if (setgroups(child.groups.size(), child.groups.data()) != 0 || setgid(child.user->second) != 0
                    || setuid(child.user->first) != 0) {
                    failed("test: cannot run as another user: ", 126);
                }
            }
            for (const auto& [name, value] : child.environment) setenv(name.c_str(), value.c_str(), 1);
            for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(argv[0], argv.data());
            failed(cannotStart, 127);
        }
        close(out);
        close(err);
        return pid;
    }

    // A copy of the program in the test's directory, for a run as the child asks that the build's
    // own program does not serve: as another user, who may not reach the build (a checkout in a
    // home only its owner may enter), or to be written over while it runs. Empty, with the reason,
    // where the copy cannot start so (a temporary directory mounted noexec, or one that user
    // cannot reach).
    std::string programCopy(const Child& child, std::string& why)
    {
        const fs::path copy = dir / "program";
        fs::copy_file(MAGNORA_HOST_PROGRAM, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                  | fs::perms::others_read | fs::perms::others_exec);
        Child probe = child;
        probe.program = copy.string();
        const Result r = run({"-h"}, probe);
        if (r.status == 0) return copy.string();
        why = "a copy of the program in " + dir.string() + " cannot start"
              + (child.user ? " as user " + std::to_string(child.user->first) : "") + " (status "
              + std::to_string(r.status) + "): " + r.err.substr(0, r.err.find_last_not_of('\n') + 1);
        return {};
    }

    Result finish(pid_t pid)
    {
        int status = 0;
        waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                contents(logs / "stdout"), contents(logs / "stderr"), WIFSIGNALED(status) ? WTERMSIG(status) : 0};
    }

    Result run(const std::vector<std::string>& args, const Child& child = {})
    {
        return finish(start(args, child));
    }

    // Processes input with these options and returns the output file, checking the exit status,
    // the file's layout and that nothing was said.
    Signal process(const Signal& input, std::vector<std::string> args)
    {
        writeSound(dir / "in.wav", input);
        args.push_back(path("in.wav"));
        args.push_back(path("out.wav"));
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const Sound sound = readSound(dir / "out.wav");
        EXPECT_EQ(sound.info.channels, 1);
        EXPECT_EQ(sound.info.samplerate, rate);
        EXPECT_EQ(sound.info.format, floatWav);
        return sound.samples;
    }

    // Every entry below the directory: a file with its contents, a symbolic link with its text.
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            const fs::path& p = entry.path();
            files[p.string()] = entry.is_symlink()        ? "-> " + fs::read_symlink(p).string()
                                : entry.is_regular_file() ? contents(p)
                                                          : "<not a file>";
        }
        return files;
    }
};

// A format of the program's outputs: every container and codec that libsndfile writes in one
// channel at a rate, and that a file program can read and write. Headerless RAW cannot be read,
// SD2 only by name (for its resource fork), and ALAC is read but not written (libsndfile's
// encoder is not safe).
struct FileFormat {
    int format;
    std::string name;
    std::string extension;  // libsndfile's own for the container, ".mp3" for Layer III
    bool bounded;           // holds values up to full scale only: all but float and double
};

inline std::vector<FileFormat> fileFormats(int fileRate)
{
    int containers = 0, codecs = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &containers, sizeof containers);
    sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE_COUNT, &codecs, sizeof codecs);
    std::vector<FileFormat> formats;
    for (int c = 0; c < containers; ++c) {
        SF_FORMAT_INFO container{};
        container.format = c;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &container, sizeof container);
        if (container.format == SF_FORMAT_RAW || container.format == SF_FORMAT_SD2) continue;
        for (int t = 0; t < codecs; ++t) {
            SF_FORMAT_INFO codec{};
            codec.format = t;
            sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE, &codec, sizeof codec);
            SF_INFO info{};
            info.samplerate = fileRate;
            info.channels = 1;
            info.format = container.format | codec.format;
            const bool alac = codec.format >= SF_FORMAT_ALAC_16 && codec.format <= SF_FORMAT_ALAC_32;
            if (!sf_format_check(&info) || alac) continue;
            // libsndfile names MPEG files .m1a, which says Layer I: Layer III is .mp3.
            const std::string extension = codec.format == SF_FORMAT_MPEG_LAYER_III ? "mp3" : container.extension;
            const bool bounded = codec.format != SF_FORMAT_FLOAT && codec.format != SF_FORMAT_DOUBLE;
            formats.push_back({info.format, std::string(container.name) + ", " + codec.name, extension, bounded});
        }
    }
    return formats;
}

// Writes the signal in one channel in this format; false where libsndfile cannot, although it
// lists the format (MPEG layers I and II, 12-bit DWVW).
inline bool writeFormat(const fs::path& path, int format, int fileRate, const Signal& signal)
{
    SF_INFO info{};
    info.samplerate = fileRate;
    info.channels = 1;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    const bool written = writeFrames(file, signal.data(), sf_count_t(signal.size())) == sf_count_t(signal.size());
    sf_close(file);
    return written;
}

// Whether the test process started as root: a test that made a user namespace for a small file
// system is root only inside it, and may not give files to other users.
inline const bool startedAsRoot = geteuid() == 0;

// A small file system of the test's own: a tmpfs, in a mount namespace of the test process (and
// a user namespace where the test is not root), so that nothing outside the test sees it. The
// programs the test starts inherit it. Unmounted with its owner; the process stays in the
// namespaces, which ctest starts anew for each test.
class SmallFileSystem {
  public:
    // Mounts it at the directory at, size bytes large; read-only once files are made in it, if
    // asked. False, with the reason, where the system lets the test mount nothing.
    bool mount(const fs::path& at, std::size_t size, std::string& why)
    {
        if (!enterNamespaces(why)) return false;
        const std::string options = "size=" + std::to_string(size) + ",mode=0777";
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return false;
        }
        at_ = at;
        return true;
    }
    bool makeReadOnly() { return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
    ~SmallFileSystem()
    {
        if (!at_.empty()) umount2(at_.c_str(), MNT_DETACH);
    }

  private:
    static bool enterNamespaces(std::string& why)
    {
        static bool entered = false;
        if (entered) return true;
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (uid != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        } else if (uid != 0 || unshare(CLONE_NEWNS) != 0) {
            why = std::string("cannot make a mount namespace: ") + std::strerror(errno);
            return false;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("cannot make the mounts private: ") + std::strerror(errno);
            return false;
        }
        entered = true;
        return true;
    }

    fs::path at_;
};

inline const Controls everyControl{{"ON", "1"},       {"drive", "0.7"},    {"flutterdepth", "1.5"},
                                   {"flutterfreq", "9"}, {"gain", "0.3"},   {"speed", "1"},
                                   {"tapehiss", "0.4"},  {"tapetype", "1"}, {"wowdepth", "0.02"},
                                   {"wowfreq", "2"}};

}  // namespace host_test
