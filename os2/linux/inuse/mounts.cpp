// The mounts and swap areas of the machine, by the device each stands on,
// read with libmount.
#include <fcntl.h>
#include <libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "os2/linux/inuse/inuse.h"
#include "os2/linux/procfs/procfs.h"
#include "os2/linux/sysfs/sysfs.h"

namespace lx {
namespace {

// The device a mount's or a swap area's source names: its node's number
// (looked at under `devRoot`), or, where the node is not there to look at,
// the kernel device of that name.
uint64_t SourceDev(const char* path, const std::string& sysRoot, const std::string& devRoot) {
    if (!path) return 0;
    std::string p = path;
    if (p.rfind("/dev/", 0) == 0) p = devRoot + p.substr(4);
    struct stat st;
    if (stat(p.c_str(), &st) == 0) return S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    if (std::string(path).rfind("/dev/", 0) != 0) return 0;
    return sysfs::NameDevice(sysRoot, std::filesystem::path(path).filename().string());
}

// The file system types the kernel marks "nodev" in filesystems under the
// proc root: they are not backed by a block device.
std::set<std::string> DevicelessTypes(const std::string& procRoot) {
    std::set<std::string> types;
    procfs::EachLine(procRoot + "/filesystems", [&](const std::string& line) {
        if (line.rfind("nodev\t", 0) == 0) types.insert(line.substr(6));
        return true;
    });
    return types;
}

// The devices of the btrfs file system that device `dev` belongs to, from
// sysfs (fs/btrfs/UUID/devices/NAME); empty when it belongs to none.
std::vector<uint64_t> BtrfsDevices(const std::string& sysRoot, uint64_t dev) {
    const std::string name = sysfs::KernelName(sysRoot, dev);
    const std::string root = sysRoot + "/fs/btrfs";
    for (const std::string& fs : sysfs::Entries(root)) {
        const std::vector<std::string> names = sysfs::Entries(root + "/" + fs + "/devices");
        if (name.empty() || std::find(names.begin(), names.end(), name) == names.end()) continue;
        std::vector<uint64_t> devs;
        for (const std::string& n : names)
            if (const uint64_t d = sysfs::NameDevice(sysRoot, n)) devs.push_back(d);
        return devs;
    }
    return {};
}

// Calls `each` with every mount of the mount table under `procRoot`, in
// its order.
template <typename F>
void EachMount(const std::string& procRoot, F each) {
    libmnt_table* tb = mnt_new_table_from_file((procRoot + "/self/mountinfo").c_str());
    if (!tb) return;
    libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
    libmnt_fs* f = nullptr;
    while (it && mnt_table_next_fs(tb, it, &f) == 0) each(f);
    mnt_free_iter(it);
    mnt_unref_table(tb);
}

void ReadMounts(const std::string& procRoot, const std::string& sysRoot, const std::string& devRoot,
                std::vector<DeviceUse>& uses) {
    const std::set<std::string> nodev = DevicelessTypes(procRoot);
    EachMount(procRoot, [&](libmnt_fs* f) {
        uint64_t dev = mnt_fs_get_devno(f);
        // btrfs and others show an anonymous device (major 0): the source
        // names the real one. A file system that needs no device (tmpfs,
        // proc) stands on nothing, whatever its source text says.
        // A FUSE file system's type carries its subtype ("fuse.sshfs"): the
        // kernel lists the type without it.
        // A file system mounted from a regular file itself, with no loop
        // device between (erofs does this), is matched by the file's identity.
        uint64_t fileDev = 0, fileIno = 0;
        if (major(dev) == 0) {
            const char* type = mnt_fs_get_fstype(f);
            std::string base = type ? type : "";
            base = base.substr(0, base.find('.'));
            const char* src = mnt_fs_get_srcpath(f);
            dev = type && !nodev.count(base) ? SourceDev(src, sysRoot, devRoot) : 0;
            struct statx sx {};
            if (!dev && type && !nodev.count(base) && src && src[0] == '/' &&
                statx(AT_FDCWD, src, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) == 0 && S_ISREG(sx.stx_mode)) {
                fileDev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
                fileIno = sx.stx_ino;
            }
        }
        const char* target = mnt_fs_get_target(f);
        if ((dev || fileIno) && target) uses.push_back({dev, std::string("on ") + target, fileDev, fileIno});
        // A btrfs file system of several devices names one as its source:
        // the others are its own too, as sysfs lists them.
        const char* type = mnt_fs_get_fstype(f);
        if (dev && target && type && std::string(type) == "btrfs")
            for (const uint64_t other : BtrfsDevices(sysRoot, dev))
                if (other != dev) uses.push_back({other, std::string("on ") + target});
    });
}

void ReadSwaps(const std::string& swaps, const std::string& sysRoot, const std::string& devRoot,
               std::vector<DeviceUse>& uses) {
    libmnt_table* tb = mnt_new_table();
    if (!tb) return;
    if (mnt_table_parse_swaps(tb, swaps.c_str()) == 0) {
        libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
        libmnt_fs* f = nullptr;
        while (it && mnt_table_next_fs(tb, it, &f) == 0) {
            // A swap partition or device by its number; a swap file by its
            // identity: the kernel pages to its blocks behind the file
            // system's back.
            const char* src = mnt_fs_get_srcpath(f);
            struct stat st;
            if (const uint64_t dev = SourceDev(src, sysRoot, devRoot))
                uses.push_back({dev, "swap"});
            else if (src && stat(src, &st) == 0 && S_ISREG(st.st_mode))
                uses.push_back({0, "swap", st.st_dev, st.st_ino});
        }
        mnt_free_iter(it);
    }
    mnt_unref_table(tb);
}

}  // namespace

namespace {

// One overlay mount: where it is mounted, its upper layer (empty for a
// read-only overlay) and its lower layers, the first the one on top.
struct Overlay {
    std::string merged, upper;
    std::vector<std::string> lowers;
};

std::vector<Overlay> Overlays(const Roots& roots) {
    std::vector<Overlay> overlays;
    EachMount(roots.proc, [&](libmnt_fs* f) {
        const char* type = mnt_fs_get_fstype(f);
        const char* target = mnt_fs_get_target(f);
        if (!type || std::string(type) != "overlay" || !target) return;
        Overlay o;
        o.merged = target;
        char* value = nullptr;
        size_t len = 0;
        if (mnt_fs_get_option(f, "upperdir", &value, &len) == 0 && value) o.upper.assign(value, len);
        if (mnt_fs_get_option(f, "lowerdir", &value, &len) == 0 && value) {
            const std::string lowers(value, len);
            for (size_t at = 0; at <= lowers.size();) {
                const size_t colon = std::min(lowers.find(':', at), lowers.size());
                if (colon > at) o.lowers.push_back(lowers.substr(at, colon - at));
                at = colon + 1;
            }
        }
        overlays.push_back(std::move(o));
    });
    return overlays;
}

// The part of `p` under directory `dir` ("/rel"), or empty.
std::string Under(const std::string& p, const std::string& dir) {
    return !dir.empty() && p.size() > dir.size() + 1 && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/'
               ? p.substr(dir.size())
               : std::string();
}

bool IsFile(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The layer file whose bytes the overlay shows at `rel`: the upper layer's
// where it is there, else the first lower layer's that has it.
std::string Shown(const Overlay& o, const std::string& rel) {
    if (!o.upper.empty() && IsFile(o.upper + rel)) return o.upper + rel;
    for (const std::string& lower : o.lowers)
        if (IsFile(lower + rel)) return lower + rel;
    return std::string();
}

std::string Canonical(const std::string& path) {
    std::error_code ec;
    const std::string real = std::filesystem::weakly_canonical(path, ec).string();
    return ec ? std::string() : real;
}

}  // namespace

std::vector<std::string> OverlayAliases(const std::string& path, const Roots& roots) {
    std::vector<std::string> aliases;
    const std::string real = Canonical(path);
    if (real.empty()) return aliases;
    for (const Overlay& o : Overlays(roots)) {
        // A path through the mount: the layer file it shows.
        std::string rel = Under(real, o.merged);
        if (!rel.empty()) {
            const std::string shown = Shown(o, rel);
            if (!shown.empty()) aliases.push_back(shown);
        }
        // A layer's file: the path through the mount, where the mount shows it.
        for (const std::string& layer : [&] {
                 std::vector<std::string> layers{o.upper};
                 layers.insert(layers.end(), o.lowers.begin(), o.lowers.end());
                 return layers;
             }()) {
            rel = Under(real, layer);
            if (!rel.empty() && Shown(o, rel) == layer + rel) aliases.push_back(o.merged + rel);
        }
    }
    return aliases;
}

std::string RealFile(const std::string& path, const Roots& roots) {
    const std::string real = Canonical(path);
    if (real.empty()) return path;
    for (const Overlay& o : Overlays(roots)) {
        const std::string rel = Under(real, o.merged);
        if (!rel.empty() && !o.upper.empty() && IsFile(o.upper + rel)) return o.upper + rel;
    }
    return path;
}

std::vector<MountOfPath> ReadMountPoints(const Roots& roots) {
    std::vector<MountOfPath> points;
    EachMount(roots.proc, [&](libmnt_fs* f) {
        const char* target = mnt_fs_get_target(f);
        if (!target) return;
        MountOfPath m;
        m.found = true;
        m.dev = mnt_fs_get_devno(f);
        m.target = target;
        const char* type = mnt_fs_get_fstype(f);
        m.type = type ? type : "";
        const char* options = mnt_fs_get_vfs_options(f);
        m.nodev = options && mnt_optstr_get_option(options, "nodev", nullptr, nullptr) == 0;
        points.push_back(std::move(m));
    });
    return points;
}

MountOfPath MountOf(const std::vector<MountOfPath>& points, const std::string& path) {
    MountOfPath best;
    if (path.empty() || path[0] != '/') return best;
    size_t bestLen = 0;
    // The longest mount point over the path; a later mount over the same
    // point hides the earlier one.
    for (const MountOfPath& m : points) {
        const std::string& t = m.target;
        const bool over = t == "/" || path == t || (path.compare(0, t.size(), t) == 0 && path[t.size()] == '/');
        const size_t len = t == "/" ? 1 : t.size();
        if (!over || len < bestLen) continue;
        bestLen = len;
        best = m;
    }
    return best;
}

bool AnswersWithoutServer(const MountOfPath& m) {
    if (!m.found) return false;
    const std::string base = m.type.substr(0, m.type.find('.'));
    static const char* const kServed[] = {"fuse",  "fuseblk", "nfs",       "nfs4",   "cifs", "smb3", "smbfs",
                                          "9p",    "ceph",    "glusterfs", "lustre", "afs",  "coda", "virtiofs",
                                          "ncpfs", "davfs",   "orangefs",  "ocfs2",  "gfs2"};
    for (const char* t : kServed)
        if (base == t) return false;
    return true;
}

std::vector<DeviceUse> ReadDeviceUses(const Roots& roots) {
    std::vector<DeviceUse> uses;
    mnt_init_debug(0);
    ReadMounts(roots.proc, roots.sys, roots.dev, uses);
    ReadSwaps(roots.proc + "/swaps", roots.sys, roots.dev, uses);
    return uses;
}

}  // namespace lx
