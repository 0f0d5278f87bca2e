// The guard's watcher: a thread told by the kernel of whatever may reach a
// disk being wiped, and a timer for the looks no notice replaces.
//   - An image the lease could not be had for: its inode marked for
//     permission to open (fanotify); every new open of it, by any name, is
//     held until this process answers, which it does once the wipe stopped.
//   - The nodes of a block device and of its members: a notice of each open
//     (inotify), after which the processes are looked at for a writer.
//   - New and changed block devices (uevents): the member set looked at
//     again, for a loop device or a mapping set up over its bytes.
//   - Twice a second, the whole look, as the second line.
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os2/linux/inuse/inuse.h"
#include "os2/linux/io/io.h"
#include "os2/linux/procfs/procfs.h"
#include "os2/linux/sysfs/sysfs.h"
#include "os2/linux/syscalls.h"

namespace lx {

class GuardWatch {
public:
    GuardWatch(const Machine& machine, const DiskGuard& g, const WatchFacts& facts)
        : machine_(machine), target_(g.target), path_(g.path), members_(g.members), scan_(g.scan),
          watchProcesses_(g.watchProcesses), facts_(facts) {
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (timer_ >= 0) {
            itimerspec its{};
            its.it_interval.tv_nsec = its.it_value.tv_nsec = kGuardLookNs;
            timerfd_settime(timer_, 0, &its, nullptr);
        }
        if (!facts.markFiles.empty()) MarkFiles(facts.markFiles);
        if (!facts.nodes.empty()) WatchNodes(facts.nodes);
        ListenForDevices();
    }

    ~GuardWatch() {
        Quit();
        AllowHeld();
        for (int fd : {wake_, timer_, fan_, inotify_, uevent_})
            if (fd >= 0) close(fd);
    }

    bool Start() {
        if (wake_ < 0 || timer_ < 0) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    // What is watched, for the operator where it matters.
    bool marked() const { return fan_ >= 0; }

    bool Stopped(std::string* why) {
        if (!stopped_.load(std::memory_order_acquire)) return false;
        std::lock_guard<std::mutex> lock(mu_);
        *why = reason_;
        return true;
    }

    // Before a write: a notice being judged (an open whose opener is still
    // looked for, a device that may reach the disk) holds the write back
    // until it is, for a bounded time.
    bool Settled(std::string* why) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::nanoseconds(kHoldNs),
                     [&] { return !judging_ || quit_ || stopped_.load() || NowNs() >= holdUntil_; });
        lock.unlock();
        return !Stopped(why);
    }

    // The whole look and a look at every process, made now by the watcher
    // (begun after this call), waited for.
    void LookNow() {
        std::unique_lock<std::mutex> lock(mu_);
        const uint64_t want = ++asked_;
        Wake();
        cv_.wait(lock, [&] { return served_ >= want || quit_ || stopped_.load(); });
    }

    // Ends the watcher, and lets every opener it held go on.
    void Release() {
        Quit();
        AllowHeld();
    }

private:
    void Wake() {
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }

    void Quit() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
        }
        Wake();
        if (thread_.joinable()) thread_.join();
    }

    void AllowHeld() {
        for (int fd : held_) {
            fanotify_response r{fd, FAN_ALLOW};
            (void)!write(fan_, &r, sizeof r);
            close(fd);
        }
        held_.clear();
    }

    void MarkFiles(const std::vector<std::string>& files) {
        fan_ = lx::sys.fanotifyInit(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (fan_ < 0) return;
        for (const std::string& f : files)
            if (lx::sys.fanotifyMark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, f.c_str()) < 0) {
                close(fan_);
                fan_ = -1;
                return;
            }
    }

    void WatchNodes(const std::vector<std::string>& nodes) {
        inotify_ = lx::sys.inotifyInit(IN_CLOEXEC | IN_NONBLOCK);
        if (inotify_ < 0) return;
        for (const std::string& n : nodes) lx::sys.inotifyAddWatch(inotify_, n.c_str(), IN_OPEN);
    }

    void ListenForDevices() {
        uevent_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        if (uevent_ < 0) return;
        const int size = 1 << 20;
        setsockopt(uevent_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_nl a{};
        a.nl_family = AF_NETLINK;
        a.nl_groups = 1;  // the kernel's own
        if (bind(uevent_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            close(uevent_);
            uevent_ = -1;
        }
    }

    void Stop(const std::string& why) {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_.load()) return;
        reason_ = why;
        stopped_.store(true, std::memory_order_release);
        cv_.notify_all();
    }

    // Every new open of a marked file: this process's own are let through,
    // any other is the newcomer, held until the wipe has stopped.
    void OnOpens() {
        alignas(fanotify_event_metadata) char buf[4096];
        for (;;) {
            const ssize_t n = read(fan_, buf, sizeof buf);
            if (n <= 0) return;
            auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t len = n; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
                if (m->fd < 0) continue;
                if (m->pid == getpid()) {
                    fanotify_response r{m->fd, FAN_ALLOW};
                    (void)!write(fan_, &r, sizeof r);
                    close(m->fd);
                    continue;
                }
                held_.push_back(m->fd);
                const std::string program = procfs::Program(machine_.roots().proc, m->pid);
                Stop(path_ + " is being opened by " + (program.empty() ? std::string("another program") : program) +
                     " (PID " + std::to_string(m->pid) + ")");
            }
        }
    }

    // An open of a watched node: the processes are looked at for a writer,
    // now and a little later (the descriptor is in its table only once
    // the open has returned). Writes wait for the first looks, by which an
    // opener's descriptor is there; the later ones are the second line. A
    // stream of opens (programs that list every device) holds the writes
    // back once in kHoldEveryNs at the most.
    void OnNodeOpens(int64_t now) {
        char buf[4096];
        bool any = false;
        while (read(inotify_, buf, sizeof buf) > 0) any = true;
        if (!any) return;
        processLooks_.erase(std::remove_if(processLooks_.begin(), processLooks_.end(),
                                           [&](int64_t at) { return at > now; }),
                            processLooks_.end());
        for (const int64_t after : {0, 5, 25, 100, 400}) processLooks_.push_back(now + after * 1'000'000);
        std::sort(processLooks_.begin(), processLooks_.end());
        if (now - lastHold_ >= kHoldEveryNs) Hold(now);
    }

    void Hold(int64_t now) {
        lastHold_ = now;
        std::lock_guard<std::mutex> lock(mu_);
        holdUntil_ = std::max(holdUntil_, now + kHoldNs);
        judging_ = true;
        cv_.notify_all();
    }

    void SetJudging(bool on) {
        std::lock_guard<std::mutex> lock(mu_);
        judging_ = on;
        cv_.notify_all();
    }

    // Whether the block device of a uevent may reach the disk: it is a
    // member, a partition of one, stacked on one (its slaves), or a loop
    // device over one; one that cannot be told may.
    bool MayReach(const std::string& devname) const {
        const Roots& roots = machine_.roots();
        const std::string dir = sysfs::NameDir(roots.sys, devname);
        if (dir.empty()) return true;
        auto member = [&](const std::string& d) { return members_.count({sysfs::Dev(d), 0}) > 0; };
        if (member(dir) || member(sysfs::WholeDisk(dir))) return true;
        for (const std::string& slave : sysfs::Entries(dir + "/slaves"))
            if (member(sysfs::NameDir(roots.sys, slave))) return true;
        std::error_code ec;
        if (!std::filesystem::exists(dir + "/loop", ec)) return false;  // a loop device unbound, or no loop device
        LoopInfo l;
        if (!ReadLoopDevice(roots, dir, &l) || !l.known) return true;
        if (l.pending) {
            for (const auto& m : members_)
                if (m.second && m.first == l.fileDev) return true;
            return l.mayBeNode && S_ISBLK(target_.st_mode);
        }
        return l.rdev ? members_.count({l.rdev, 0}) > 0 : members_.count({l.fileDev, l.fileIno}) > 0;
    }

    // Whether a uevent came for a block device that may reach the disk.
    bool OnDevices() {
        char buf[8192];
        bool reach = false;
        for (;;) {
            const ssize_t n = recv(uevent_, buf, sizeof buf - 1, 0);
            if (n < 0 && errno == ENOBUFS) {
                reach = true;  // some were lost: any may have been one
                continue;
            }
            if (n <= 0) break;
            buf[n] = '\0';
            // "ACTION@DEVPATH", then KEY=VALUE texts; a device that went
            // reaches nothing any more.
            if (reach || std::strncmp(buf, "remove@", 7) == 0) continue;
            bool block = false;
            std::string name;
            for (ssize_t i = 0; i < n; i += ssize_t(std::strlen(buf + i)) + 1) {
                if (std::strcmp(buf + i, "SUBSYSTEM=block") == 0) block = true;
                if (std::strncmp(buf + i, "DEVNAME=", 8) == 0) name = buf + i + 8;
            }
            if (block) reach = name.empty() || MayReach(std::filesystem::path(name).filename().string());
        }
        return reach;
    }

    void WholeLook() {
        const std::string why =
            LookAgain(target_, path_, machine_.roots(), false, members_, watchProcesses_ ? &scan_ : nullptr, nullptr);
        if (!why.empty()) Stop(why);
    }

    void ProcessLook() {
        ProcScan fresh;
        OtherUse use;
        if (FindOtherUse(facts_.uses, machine_.roots().proc, &fresh, &use))
            Stop(OtherUseText(facts_.set, facts_.name, use));
    }

    void Run() {
        for (;;) {
            const int64_t now = NowNs();
            int timeout = -1;
            if (!processLooks_.empty())
                timeout = int(std::max<int64_t>(0, (processLooks_.front() - now + 999'999) / 1'000'000));
            if (judging_ && holdUntil_ > now)
                timeout = std::min(timeout < 0 ? INT32_MAX : timeout, int((holdUntil_ - now + 999'999) / 1'000'000));
            pollfd p[5] = {{wake_, POLLIN, 0}, {timer_, POLLIN, 0}, {fan_, POLLIN, 0}, {inotify_, POLLIN, 0},
                           {uevent_, POLLIN, 0}};
            const int r = poll(p, 5, timeout);
            if (r < 0 && errno != EINTR) return;
            bool whole = false;
            uint64_t asked = 0;
            if (p[0].revents) {
                uint64_t v;
                (void)!read(wake_, &v, sizeof v);
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (quit_) return;
                asked = asked_;
            }
            const bool wanted = asked > served_;
            if (p[1].revents) {
                uint64_t v;
                (void)!read(timer_, &v, sizeof v);
                whole = true;
            }
            if (p[2].revents) OnOpens();
            if (p[3].revents) OnNodeOpens(NowNs());
            if (p[4].revents && OnDevices()) {
                whole = true;
                Hold(NowNs());
            }
            if (!stopped_.load() && (whole || wanted)) {
                WholeLook();
                // The look opens device nodes of its own, which the node
                // watch reports: one look at the processes after it, not
                // more, so that the watcher never feeds itself.
                if (inotify_ >= 0) {
                    char buf[4096];
                    bool any = false;
                    while (read(inotify_, buf, sizeof buf) > 0) any = true;
                    if (any) processLooks_.push_back(NowNs() + 25'000'000);
                    std::sort(processLooks_.begin(), processLooks_.end());
                }
            }
            bool due = wanted;
            while (!processLooks_.empty() && processLooks_.front() <= NowNs()) {
                processLooks_.erase(processLooks_.begin());
                due = true;
            }
            if (due && !stopped_.load()) ProcessLook();
            // Judged: the look after the notice is made, or its time is up.
            if (judging_ && (NowNs() >= holdUntil_ || (whole && processLooks_.empty()))) SetJudging(false);
            {
                std::lock_guard<std::mutex> lock(mu_);
                cv_.notify_all();
            }
            if (wanted) {
                std::lock_guard<std::mutex> lock(mu_);
                served_ = asked;
                cv_.notify_all();
            }
        }
    }

    const Machine& machine_;
    const struct stat target_;
    const std::string path_;
    const std::set<std::pair<uint64_t, uint64_t>> members_;
    ProcScan scan_;  // the watcher's own
    const bool watchProcesses_;
    const WatchFacts facts_;
    int wake_ = -1, timer_ = -1, fan_ = -1, inotify_ = -1, uevent_ = -1;
    std::vector<int> held_;  // the event descriptors of the openers held
    std::vector<int64_t> processLooks_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> stopped_{false};
    std::string reason_;
    bool quit_ = false;
    bool judging_ = false;  // a notice is being judged: writes wait
    int64_t holdUntil_ = 0, lastHold_ = INT64_MIN / 2;
    static constexpr int64_t kHoldNs = 30'000'000;
    static constexpr int64_t kHoldEveryNs = 200'000'000;
    uint64_t asked_ = 0, served_ = 0;  // looks asked for with LookNow, and those made
};

std::shared_ptr<GuardWatch> StartWatch(const Machine& machine, const DiskGuard& g, const WatchFacts& facts,
                                       bool* marked) {
    auto w = std::make_shared<GuardWatch>(machine, g, facts);
    if (!w->Start()) return nullptr;
    *marked = w->marked();
    return w;
}

bool WatchStopped(GuardWatch& w, std::string* why) { return w.Stopped(why); }
bool WatchSettled(GuardWatch& w, std::string* why) { return w.Settled(why); }
void WatchLookNow(GuardWatch& w) { w.LookNow(); }
void WatchRelease(GuardWatch& w) { w.Release(); }

}  // namespace lx
