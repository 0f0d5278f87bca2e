/*
 * Starts programs as child processes with pipes, a pseudo-terminal or files as their standard
 * streams, gathers what they write and returns how they ended, and prepares the images, loop
 * devices, mounts and seccomp filters they run against. Run, RunUntil and LiveRun share one
 * pattern: build the environment and arguments, fork, close the child's ends in the parent, read
 * until end of file, then reap the process. Set-up tools go through Shell, and RAII classes undo
 * their work in their destructors. The seccomp functions change the calling process for good, so
 * they have to be called before the program they are meant for is started.
 */
#include "tests/support/run.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace t {
namespace {

// The defaults go into the map first and the caller's entries after them, so an entry of `env`
// replaces the default of the same name. The callers point envp into the returned strings and must
// keep the vector alive and unchanged until the fork.
std::vector<std::string> Environment(const Env& env) {
    Env all;
    all["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    all["OS2_PHYSICAL_DISKS"] = "";
    for (char l = 'A'; l <= 'Z'; ++l) all[std::string("OS2_DRIVE_") + l] = "";
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

// Goes on after a short write or a signal. On another error it returns with the rest unwritten and
// tells the caller nothing, which is how a program that leaves its input unread ends the write
// with EPIPE in Run.
void WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += size_t(n);
    }
}

}  // namespace

RunResult Run(const std::string& exe, const std::vector<std::string>& args, const Env& env, Stdin kind,
              const std::string& input, int timeoutSeconds) {
    RunResult r;
    // execve takes arrays of char* closed by a null pointer. The pointers go into these copies, so
    // the copies must not change or go out of scope before the fork. Everything is built ahead of
    // it, which leaves the child little to do but set up descriptors and exec.
    std::vector<std::string> envs = Environment(env);
    std::vector<char*> envp, argv;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exeCopy = exe;
    std::vector<std::string> argsCopy = args;
    argv.push_back(exeCopy.data());
    for (auto& a : argsCopy) argv.push_back(a.data());
    argv.push_back(nullptr);

    // A descriptor the chosen kind does not use stays at -1. Pty uses the terminal pair alone,
    // PtyOutPiped adds the output pipe, and the other kinds have the output pipe and inFd, with
    // inWrite for Pipe only.
    int inFd = -1, outRead = -1, outWrite = -1, master = -1, slave = -1, inWrite = -1;
    std::string inputFile;
    const bool pty = kind == Stdin::Pty || kind == Stdin::PtyOutPiped;
    if (pty) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) throw std::runtime_error("openpty");
        termios tio;
        tcgetattr(slave, &tio);
        tio.c_oflag &= ~OPOST;  // show the program's bytes as written
        // With echo on, the typed answers would come back from the master and mix with the
        // program's own output.
        tio.c_lflag &= ~ECHO;
        tcsetattr(slave, TCSANOW, &tio);
    }
    if (kind == Stdin::PtyOutPiped) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
        outRead = p[0];
        outWrite = p[1];
    } else if (!pty) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
        outRead = p[0];
        outWrite = p[1];
        if (kind == Stdin::Pipe) {
            int q[2];
            // Close-on-exec keeps the program from inheriting the write end of its own input,
            // which would stop it from ever seeing end of file. The copies dup2 makes do not carry
            // the flag, so descriptors 0 and 1 survive the exec.
            if (pipe2(q, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
            inFd = q[0];
            inWrite = q[1];
        } else if (kind == Stdin::File) {
            char tmpl[] = "/tmp/dasd-input-XXXXXX";
            int fd = mkstemp(tmpl);
            inputFile = tmpl;
            WriteAll(fd, input);
            // Writing left the offset at the end of the file, and the child shares that offset
            // through fork and dup2. Without the rewind it would read end of file at once.
            lseek(fd, 0, SEEK_SET);
            inFd = fd;
        } else {
            inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
    }

    pid_t pid = fork();
    if (pid == 0) {
        if (pty) {
            // Only a session leader without a controlling terminal can take one, so setsid has to
            // come before TIOCSCTTY.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(kind == Stdin::Pty ? slave : outWrite, 1);
        } else {
            dup2(inFd, 0);
            dup2(outWrite, 1);
        }
        // At a terminal, standard error is the terminal too, as for an
        // operator at a console.
        int devnull = open("/dev/null", O_WRONLY);
        dup2(pty ? slave : devnull, 2);
        execve(exeCopy.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice. A program that could not be executed shows up as exit
        // code 127.
        _exit(127);
    }

    // Each source read to its end: the terminal, and standard output's pipe.
    std::vector<std::pair<int, std::string*>> sources;
    if (pty) {
        // The master reports the end only when the last slave descriptor is closed, so the parent
        // must give up its own. The same goes for outWrite and the output pipe.
        close(slave);
        sources.push_back({master, kind == Stdin::Pty ? &r.out : &r.term});
        if (kind == Stdin::PtyOutPiped) {
            close(outWrite);
            sources.push_back({outRead, &r.out});
        }
    } else {
        close(outWrite);
        close(inFd);
        sources.push_back({outRead, &r.out});
        if (kind == Stdin::Pipe) {
            // A program that exits without reading all its input would otherwise kill the test
            // process with SIGPIPE. The setting applies to the whole process and stays after Run
            // returns.
            signal(SIGPIPE, SIG_IGN);
            WriteAll(inWrite, input);
            close(inWrite);
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    size_t sent = 0;  // how much of the input the terminal has been given
    char buf[65536];
    while (!sources.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // The child is killed here but reaped by the waitpid after the loop. exitCode keeps its
        // -1, and what was read so far stays in the result.
        if (left <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        std::vector<pollfd> pfds;
        for (const auto& src : sources) pfds.push_back({src.first, POLLIN, 0});
        // The wait is cut to at most a second and the time left is worked out again on each turn:
        // with 120000 ms left it waits 1000, with 300 left it waits 300.
        int pr = poll(pfds.data(), nfds_t(pfds.size()), static_cast<int>(std::min<long long>(left, 1000)));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) continue;
        // Going backwards keeps pfds[i] and sources[i] in step while entries are erased. If both
        // of two sources end in one turn, 1 goes and then 0; going forwards, erasing 0 would move
        // the second source away from its index.
        for (size_t i = pfds.size(); i-- > 0;) {
            // A hang-up sets revents too, even though only POLLIN was asked for, so the read below
            // gets to see the end of the stream.
            if (!pfds[i].revents) continue;
            ssize_t n = read(pfds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {  // end of output (EIO on a pty once the child is gone)
                close(pfds[i].fd);
                sources.erase(sources.begin() + long(i));
                continue;
            }
            sources[i].second->append(buf, size_t(n));
            // At a terminal the operator types each answer once its
            // question shows ("...]: " at the end of what came), as a
            // program may discard what was typed ahead.
            if (pty && sent < input.size()) {
                // The test is made on all the text gathered from this source, not on the last
                // read, so a question that arrives in two pieces is still recognised.
                const std::string& shown = *sources[i].second;
                if (shown.size() >= 3 && shown.compare(shown.size() - 3, 3, "]: ") == 0) {
                    // One line goes out for each question. With input "C\nY\n" the first sends
                    // "C\n" and moves `sent` from 0 to 2, the second sends "Y\n" and moves it to
                    // 4. A last line without a newline is sent as it is.
                    const size_t nl = input.find('\n', sent);
                    const size_t end = nl == std::string::npos ? input.size() : nl + 1;
                    WriteAll(master, input.substr(sent, end - sent));
                    sent = end;
                }
            }
        }
    }
    // Only a time-out leaves entries here; a source that ended was closed and erased in the loop.
    for (const auto& src : sources) close(src.first);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!r.timedOut && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (!inputFile.empty()) unlink(inputFile.c_str());
    return r;
}

TempDir::TempDir(const std::string& base) {
    std::string tmpl = base + "/dasdtools-test-XXXXXX";
    // mkdtemp replaces the X's within the string itself, so tmpl holds the real name afterwards. A
    // failure throws, since paths for the test's files are built on this one.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal there instead of throwing, as an
    // exception leaving a destructor would end the program.
    std::filesystem::remove_all(path_, ec);
}

std::string SectorPattern(unsigned long long sector) {
    std::string s(512, '\0');
    char head[64];
    int n = std::snprintf(head, sizeof head, "sector %llu|", sector);
    // Repeats the label to fill the sector. For sector 7 the label "sector 7|" has 9 characters,
    // so it fits 56 times (504 bytes) and the last 8 bytes are "sector 7" without the bar.
    for (size_t i = 0; i < 512; ++i) s[i] = head[i % size_t(n)];
    return s;
}

void MakeImage(const std::string& path, unsigned long long bytes, int fill) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (unsigned long long off = 0; off < bytes; off += 512) {
        std::string s = fill < 0 ? SectorPattern(off / 512) : std::string(512, char(fill));
        // The last write is cut to the size asked for: with 1000 bytes the second sector gets 1000
        // - 512 = 488 bytes. A size of 0 leaves an empty file.
        f.write(s.data(), std::streamsize(std::min<unsigned long long>(512, bytes - off)));
    }
}

// Reads to the end of the stream without asking for a size, which also suits /proc files that
// report a size of 0. A file that cannot be opened gives "", the same as an empty one.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<unsigned long> ProgressNumbers(const std::string& out, const std::string& verb) {
    std::vector<unsigned long> v;
    // Allows for a number padded with blanks to ten places: 42 comes as eight blanks and "42", and
    // std::stoul skips the blanks. `verb` becomes part of the expression, so regex characters in
    // it keep their special meaning.
    const std::regex line("\r" + verb + R"( sector ( {0,9}\d{1,10})\.\.\.)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        v.push_back(std::stoul((*it)[1].str()));
    return v;
}

std::vector<std::pair<unsigned long, unsigned long>> Failures(const std::string& out, const char* op) {
    std::vector<std::pair<unsigned long, unsigned long>> v;
    // With op "read", "\r\n\tread(5) failed - rc 23\r\n" gives the pair (5, 23). The match takes
    // in both line ends, so the next failure needs a "\r\n" of its own in front. `op` is not
    // escaped.
    const std::regex line(std::string(R"(\r\n\t)") + op + R"(\((\d+)\) failed - rc (\d+)\r\n)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        v.emplace_back(std::stoul((*it)[1].str()), std::stoul((*it)[2].str()));
    return v;
}

// Unlike Run and Start, this passes on the test's own environment and searches PATH. `args` must
// hold at least the program's name. A failed exec is not seen here but as exit code 127 when the
// process is waited for.
pid_t Spawn(const std::vector<std::string>& args, int in, int out, int err) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        const int fds[3] = {in, out, err};
        for (int i = 0; i < 3; ++i)
            if (fds[i] >= 0) dup2(fds[i], i);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The program gets no arguments beyond its own path. The caller keeps its copies of the
// descriptors and must close its write ends, or it will not see end of file on the matching read
// ends.
pid_t Start(const std::string& exe, const Env& env, int in, int out, int err) {
    std::vector<std::string> envs = Environment(env);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = exe;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        const int fds[3] = {in, out, err};
        for (int i = 0; i < 3; ++i) dup2(fds[i] >= 0 ? fds[i] : devnull, i);
        execve(path.c_str(), argv, envp.data());
        _exit(127);
    }
    return pid;
}

Stopped RunUntil(const std::string& exe, const Env& env, const std::string& answers,
                 const std::function<bool(const std::string&)>& enough, const std::string& dir,
                 const std::string& name, const std::function<bool(const std::string&)>& enoughErr) {
    Stopped s;
    int out[2], err[2], in[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0 || pipe2(in, O_CLOEXEC) < 0) return s;
    // Nobody reads this pipe yet, so the answers must fit into its buffer or the write would
    // block. Closing the write end before the start lets the program see end of file after the
    // last answer.
    WriteAll(in[1], answers);
    close(in[1]);
    const int watch = inotify_init1(IN_CLOEXEC);
    // The watch is set before the program starts, so a file moved into place early is queued
    // rather than missed. IN_MOVED_TO reports renames into the directory; a file written there
    // directly does not count.
    if (!dir.empty() && (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO) < 0)) return s;
    const pid_t pid = Start(exe, env, in[0], out[1], err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    char buf[65536];
    ssize_t n;
    // One look at both streams, waiting up to `ms` (-1: for ever): what came
    // is kept; false once both have ended.
    bool open[2] = {true, true};
    auto pump = [&](int ms) {
        // poll ignores a negative descriptor, so a stream that has ended no longer wakes it at
        // once on each call.
        pollfd p[2] = {{open[0] ? out[0] : -1, POLLIN, 0}, {open[1] ? err[0] : -1, POLLIN, 0}};
        if (poll(p, 2, ms) > 0) {
            std::string* into[2] = {&s.out, &s.err};
            for (int i = 0; i < 2; ++i) {
                if (!p[i].revents) continue;
                if ((n = read(p[i].fd, buf, sizeof buf)) > 0)
                    into[i]->append(buf, size_t(n));
                else
                    open[i] = false;
            }
        }
        return open[0] || open[1];
    };
    // The conditions are tested before the first read, so ones that accept empty text do not wait
    // at all. The loop also ends, without them being met, when both streams have ended.
    while (!(enough(s.out) && (!enoughErr || enoughErr(s.err))) && pump(-1)) {}
    // Without a directory `put` starts true and the loop is skipped. The 60 s count for each wait,
    // so an event for another file starts them afresh.
    for (bool put = dir.empty(); !put;) {
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0 || (n = read(watch, buf, sizeof buf)) <= 0) break;
        // One read may bring several records of differing length. Each is a header of 16 bytes and
        // e->len bytes of name padded with NULs, so a record with a len of 16 moves `at` on by 32.
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            put = put || (e->len && name == e->name);
            at += ssize_t(sizeof *e + e->len);
        }
    }
    if (watch >= 0) close(watch);
    // The process has not been waited for yet, so even if it has already exited its number cannot
    // belong to another one.
    kill(pid, SIGINT);
    // What it writes on its way out is read as it comes: a full pipe would
    // hold it in its last write.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline && pump(1000)) {}
    s.status = Wait(pid, 10);
    close(out[0]);
    close(err[0]);
    return s;
}

// Looks every 10 ms whether the process has ended. The result is the raw wait status, to be taken
// apart with WIFEXITED and the like: exit code 3 is returned as 768. The process is reaped on
// return, after a time-out too, so its number must not be used again.
int Wait(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    return status;
}

// Reads all the output before pclose, so the command is not held up by a full pipe. `status` gets
// the exit code, or -1 when the command could not be started or was ended by a signal.
std::string Shell(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

namespace {

// Which calls of a system call a seccomp filter fails: all of them, those
// whose argument equals a value, or those whose argument has any of a mask's
// bits.
enum class Match { Any, Equal, AnyBit };

// Installs a seccomp filter that makes the system call `nr` fail with `err`
// where its argument `arg` matches `value` as `how` says.
bool FailSystemCall(long nr, int err, Match how = Match::Any, unsigned arg = 0, uint32_t value = 0) {
#if defined(__x86_64__)
    // System call numbers differ between architectures, so the filter compares this value first
    // and lets calls made under another one through.
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // With Any the comparison's outcome does not matter: both branches lead
    // to the failure.
    const uint8_t onOther = how == Match::Any ? 0 : 1;
    // BPF_JSET jumps when the loaded word and `value` share a bit, BPF_JEQ when they are equal.
    const uint16_t test = uint16_t(BPF_JMP | (how == Match::AnyBit ? BPF_JSET : BPF_JEQ) | BPF_K);
    // Jump counts are relative to the next instruction. A wrong architecture falls into the first
    // ALLOW, another call number skips 3 to the last ALLOW, and an argument that does not match
    // skips 1 past the error. Arguments are 8 bytes each, but the load takes 4, the low half on a
    // little-endian machine, so only 32 bits are compared. Inserting an instruction means
    // recounting the jumps.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(offsetof(seccomp_data, args) + 8 * arg)),
        BPF_JUMP(test, value, 0, onOther),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | uint32_t(err)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // Without no_new_privs the kernel takes a filter only from a privileged process. Neither step
    // can be undone, and both pass to children through fork and exec.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

bool RefuseIoUring() { return FailSystemCall(__NR_io_uring_setup, ENOSYS); }

// openat whose flags (its third argument) hold O_DIRECT.
bool RefuseDirectOpens() { return FailSystemCall(__NR_openat, EINVAL, Match::AnyBit, 2, uint32_t(O_DIRECT)); }

// A toSubmit of 0 is a real value to match, the calls that submit nothing; only a negative one
// means every call.
bool FailIoUringEnter(int err, long toSubmit) {
    // io_uring_enter's second argument is the number of requests to submit.
    return toSubmit < 0 ? FailSystemCall(__NR_io_uring_enter, err)
                        : FailSystemCall(__NR_io_uring_enter, err, Match::Equal, 1, uint32_t(toSubmit));
}

bool CanUseLoopDevices(std::string* why) {
    if (geteuid() != 0) {
        *why = "needs root for loop devices";
        return false;
    }
    if (access("/dev/loop-control", F_OK) != 0) {
        *why = "no /dev/loop-control on this machine";
        return false;
    }
    return HaveTools({"losetup"}, "", why);
}

// Stops at the first tool missing. `why` is written only in that case and must not be null then;
// an empty list gives true.
bool HaveTools(const std::vector<std::string>& tools, const std::string& packages, std::string* why) {
    for (const std::string& tool : tools) {
        int st = 0;
        Shell("PATH=$PATH:/sbin:/usr/sbin command -v '" + tool + "' >/dev/null 2>&1", &st);
        if (st != 0) {
            *why = tool + " is not installed" + (packages.empty() ? "" : " (" + packages + ")");
            return false;
        }
    }
    return true;
}

// Works on its own copy of the environment. Any mode but "off" removes the variable, so an "off"
// set earlier does not linger.
Env WithReadAhead(Env env, const std::string& mode) {
    if (mode == "off")
        env["OS2_READAHEAD"] = "off";
    else
        env.erase("OS2_READAHEAD");
    return env;
}

Env WithSteppedClock(Env env, const std::string& preload, const std::string& stepMs) {
    env["LD_PRELOAD"] = preload;
    env["FIXED_CLOCK_STEP_MS"] = stepMs;
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return env;
}

bool MakeExt4(const std::string& device, const std::string& options) {
    int st = -1;
    // `options` goes in unquoted so that the shell splits it into separate arguments, while the
    // device is quoted as one.
    Shell("mkfs.ext4 -q -F " + options + " '" + device + "' >/dev/null 2>&1", &st);
    return st == 0;
}

namespace {

// Waits, up to 10 s, until no process holds block device `node` open: a
// program that sets up loop devices beside the tests (losetup -f racing this
// one for a free number) holds the device for a moment, as udev's probe of a
// new device does.
void AwaitNoOtherOpener(const std::string& node) {
    struct stat want;
    if (stat(node.c_str(), &want) < 0) return;
    // Goes through the open descriptors of each process in /proc and compares device numbers
    // rather than paths, since one device can be opened under several names.
    auto held = [&] {
        for (const auto& proc : std::filesystem::directory_iterator("/proc", std::filesystem::directory_options::skip_permission_denied)) {
            const std::string pid = proc.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            // With the error code, a process that has just ended or may not be looked into gives
            // an empty range instead of an exception.
            for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
                // Cached attributes only: a stopped FUSE server elsewhere must not hold this up.
                struct statx sx;
                if (statx(AT_FDCWD, fd.path().c_str(), AT_STATX_DONT_SYNC, STATX_TYPE, &sx) == 0 &&
                    S_ISBLK(sx.stx_mode) && makedev(sx.stx_rdev_major, sx.stx_rdev_minor) == want.st_rdev)
                    return true;
            }
        }
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (held() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

// Does not throw: on failure path_ stays empty, ok() is false and the destructor does nothing.
// Tests have to ask ok() before using the path.
LoopDevice::LoopDevice(const std::string& file, unsigned sectorSize, bool directIo, bool partitions, bool readOnly) {
    int st = 0;
    std::string cmd = "losetup -f --show --sector-size " + std::to_string(sectorSize) +
                      (directIo ? " --direct-io=on " : " ") + (readOnly ? "--read-only " : "") + "'" + file +
                      "' 2>/dev/null";
    std::string out = Shell(cmd, &st);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (st == 0 && out.rfind("/dev/loop", 0) == 0) path_ = out;
    if (!path_.empty()) AwaitNoOtherOpener(path_);
    if (path_.empty() || !partitions) return;
    partitions_ = true;
    // Partitions the kernel may already have added are dropped first, so that adding them does not
    // collide. The status is that of the second partx alone. If it fails, the device is detached
    // here, as clearing path_ keeps the destructor from doing it.
    Shell("partx -d '" + path_ + "' 2>/dev/null; partx -a '" + path_ + "' 2>/dev/null", &st);
    if (st != 0) {
        Shell("losetup -d '" + path_ + "' 2>/dev/null");
        path_.clear();
    }
}

LoopDevice::~LoopDevice() {
    if (path_.empty()) return;
    if (partitions_) Shell("partx -d '" + path_ + "' 2>/dev/null");
    DetachLoop(path_);
}

std::vector<std::string> LoopsOver(const std::string& file) {
    std::vector<std::string> nodes;
    std::error_code ec;
    // sysfs gives the full path of the backing file, so a relative name or one through a symbolic
    // link has to be resolved before the two can be compared.
    const std::string want = std::filesystem::weakly_canonical(file, ec).string();
    for (const auto& e : std::filesystem::directory_iterator("/sys/block", ec)) {
        const std::string name = e.path().filename();
        if (name.rfind("loop", 0) != 0) continue;
        std::ifstream in(e.path() / "loop" / "backing_file");
        std::string backing;
        // A loop device with nothing attached has no backing_file, so the read fails and the
        // device is passed over.
        if (std::getline(in, backing) && backing == want) nodes.push_back("/dev/" + name);
    }
    return nodes;
}

void DetachLoopsOver(const std::string& file) {
    for (const std::string& node : LoopsOver(file)) DetachLoop(node);
}

void DetachLoop(const std::string& node) {
    Shell("losetup -d '" + node + "' 2>/dev/null");
    // For "/dev/loop3" this is /sys/block/loop3/loop/backing_file, which exists only while a file
    // is attached, so its disappearance marks the end of the detach.
    const std::string bound = "/sys/block/" + node.substr(node.rfind('/') + 1) + "/loop/backing_file";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (access(bound.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace t

namespace t {

Mounted::Mounted(const std::string& source, const std::string& dir, const std::string& type, const std::string& options)
    : dir_(dir) {
    // The result is not looked at, so a directory that is already there will do; ok_ tells of the
    // mount alone.
    mkdir(dir.c_str(), 0700);
    ok_ = mount(source.c_str(), dir.c_str(), type.c_str(), 0, options.empty() ? nullptr : options.c_str()) == 0;
}

// Unmounts for real, so that the file system has let go of its device before
// the next step reuses it; a mount still busy after 10 s (a process that has
// not yet exited) is detached instead.
Mounted::~Mounted() {
    if (ok_) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int rc;
        while ((rc = umount2(dir_.c_str(), 0)) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (rc != 0) umount2(dir_.c_str(), MNT_DETACH);
    }
    // Done even when the mount failed, as the constructor may have made the directory. rmdir
    // removes only an empty one, so files in it are not lost.
    rmdir(dir_.c_str());
}

LiveRun::LiveRun(const std::string& exe, const Env& env, const std::string& answers, bool errorsToo) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    const bool written = write(in[1], answers.data(), answers.size()) == ssize_t(answers.size());
    // The input pipe is made without close-on-exec, so the write end must be closed before Start.
    // Otherwise the program would inherit it and never see the end of its input.
    close(in[1]);
    if (written) pid_ = Start(exe, env, in[0], out[1], errorsToo ? out[1] : -1);
    close(in[0]);
    close(out[1]);
    out_ = out[0];
}

// The read end is closed first: a program blocked in a write then gets SIGPIPE or EPIPE and can
// end by itself within the second Wait allows before killing it. After Finish pid_ is -1, so
// nothing is waited for twice.
LiveRun::~LiveRun() {
    if (out_ >= 0) close(out_);
    if (pid_ > 0) Wait(pid_, 1);
}

// Searches all that was gathered, so a marker split over two reads is found, and one already there
// returns without reading. got_ may hold text beyond the marker.
void LiveRun::ReadUntil(const std::string& marker) {
    char buf[65536];
    ssize_t n;
    while (got_.find(marker) == std::string::npos && (n = read(out_, buf, sizeof buf)) > 0) got_.append(buf, size_t(n));
}

bool LiveRun::AwaitBlockedWrite() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string wchan = "/proc/" + std::to_string(pid_) + "/wchan";
    int queued = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Both signs are needed: more than half the pipe's size queued (over 32768 bytes of 65536)
        // and the kernel function the process sleeps in. Half is enough because a pipe can be full
        // with its pages only partly filled.
        if (ioctl(out_, FIONREAD, &queued) == 0 && queued > fcntl(out_, F_GETPIPE_SZ) / 2 &&
            ReadFile(wchan).find("pipe_write") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The pipe is emptied before the wait, as a program blocked in a write could not exit. The result
// is a raw wait status, or -1 if it had to be killed after 120 s.
int LiveRun::Finish() {
    char buf[65536];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) got_.append(buf, size_t(n));
    const int status = Wait(pid_, 120);
    pid_ = -1;
    return status;
}

}  // namespace t

namespace t {

std::string MapComment(const MapTable& m, const std::string& key) {
    for (const std::string& c : m.comments)
        if (c.rfind(key, 0) == 0) return c;
    return "";
}

// The first line that is neither empty nor a comment becomes the header. Comment lines are picked
// out anywhere, so a row that begins with "# " lands among the comments.
MapTable ReadMapTable(const std::string& path) {
    MapTable t;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("# ", 0) == 0) {
            t.comments.push_back(line.substr(2));
        } else if (t.header.empty()) {
            t.header = line;
        } else {
            std::vector<std::string> cells;
            size_t from = 0;
            // Empty cells are kept: "a\t\tb" gives "a", "" and "b". What follows the last tab is
            // added after the loop, so a line without tabs is one cell.
            for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
                cells.push_back(line.substr(from, tab - from));
            cells.push_back(line.substr(from));
            t.rows.push_back(cells);
        }
    }
    return t;
}

}  // namespace t
