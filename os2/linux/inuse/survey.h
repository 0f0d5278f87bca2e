// What the files of the in-use check share among themselves (members.cpp,
// inuse.cpp, claim.cpp, guard.cpp): the survey of a disk and the reasons
// read off it. Not for use outside this folder; inuse.h is the folder's face.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "os2/linux/inuse/inuse.h"

namespace lx {

// The node under the device root for a block device of sysfs directory
// `sys` and number `dev`; empty when there is none.
std::string DevNode(const Roots& roots, const std::string& sys, uint64_t dev);

// The disk about to be written and everything that reaches its bytes.
struct Survey {
    Roots roots;
    struct stat target {};
    bool blk = false, partition = false;
    bool claimed = true;  // this process holds the disk's claim (a wipe), not only asks (a listing)
    MemberSet set;
    std::string name;

    const Member* ByDev(uint64_t dev) const {
        for (const Member& m : set.members)
            if (!m.file && m.dev == dev) return &m;
        return nullptr;
    }
    const Member* ByFile(uint64_t dev, uint64_t ino) const {
        for (const Member& m : set.members)
            if (m.file && m.dev == dev && m.ino == ino) return &m;
        return nullptr;
    }
};

Survey Look(const struct stat& target, const std::string& path, const Roots& roots,
            const std::vector<LoopInfo>& loops);

// Another program holds the member exclusively.
bool ClaimedElsewhere(const Roots& roots, const Member& m);
// Takes the exclusive advisory lock on `fd`; false when another holds a lock.
bool LockExclusive(int fd);

// The reasons that no waiting can change, in the order they are looked for;
// `leased`: the kernel granted the image's lease, so a loop device whose
// backing cannot be told is no reason.
std::string LastingReason(const Survey& s, bool leased = false);
// A standard stream from `first` on (0 input, 1 output, 2 error) on a member.
std::string Streams(const Survey& s, int first);
// "cannot tell what LOOP stands on", if any.
std::string UnknownReason(const Survey& s);
// Why the disk is in use now, without claiming, locking or waiting.
std::string ReasonNow(const Survey& s);
// What other processes are looked for on: every member, and the whole
// disk's node `node` where one was opened.
UseTarget Target(const Survey& s, const struct stat* node);
std::string OtherUseReason(const Survey& s, const OtherUse& u);
// The whole disk's node, where the disk was opened through another name.
std::string WholeDiskNode(const Survey& s);
// The member set's identities, to tell a newcomer from what was there, and
// the first member not among them.
std::set<std::pair<uint64_t, uint64_t>> Identities(const Survey& s);
std::string Newcomer(const Survey& s, const std::set<std::pair<uint64_t, uint64_t>>& before);

// Gives up the image's lease (claim.cpp).
void GiveUpLease(int fd);

}  // namespace lx
