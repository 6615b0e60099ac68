// Privileges: root and every capability but CAP_SYS_TIME given up, by the raw calls on every C
// library (musl declares no capset, glibc only in libcap's header).
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <errno.h>
#include <stdint.h>

#include "kernel/internal.h"
#include "kernel/kernel.h"

using kernel_internal::cap_data;
using kernel_internal::cap_header;
using kernel_internal::CAP_SETPCAP_BIT;
using kernel_internal::CAP_SYS_TIME_BIT;
using kernel_internal::CAPABILITY_VERSION_3;
using kernel_internal::prctl_call;

namespace {

// The calls that give up root, raw (docs/performance.md, "Raw calls"); 32-bit ARM and x86 have
// them for 32-bit IDs apart.
#ifdef SYS_setresuid32
constexpr long GETRESUID = SYS_getresuid32, GETRESGID = SYS_getresgid32, SETGROUPS = SYS_setgroups32,
               SETRESGID = SYS_setresgid32, SETRESUID = SYS_setresuid32;
#else
constexpr long GETRESUID = SYS_getresuid, GETRESGID = SYS_getresgid, SETGROUPS = SYS_setgroups,
               SETRESGID = SYS_setresgid, SETRESUID = SYS_setresuid;
#endif

// Whether the real, effective and saved IDs that call `get` reads are all `id`.
bool all_ids(long get, uint32_t id)
{
    uint32_t ids[3] = {};
    return syscall(get, &ids[0], &ids[1], &ids[2]) == 0 && ids[0] == id && ids[1] == id && ids[2] == id;
}

}  // namespace

long kernel_internal::prctl_call(long option, long arg)
{
    return syscall(SYS_prctl, option, arg, 0L, 0L, 0L);
}

int kernel_drop_privileges(uint32_t uid, uint32_t gid)
{
    cap_header header{CAPABILITY_VERSION_3, 0};
    cap_data caps[2]{};
    if (syscall(SYS_capget, &header, caps) != 0)
        return -1;
    // The bounding set first, while CAP_SETPCAP is still there to allow it; a process without it
    // can gain nothing by exec either, with no_new_privs.
    if ((caps[0].effective & (1u << CAP_SETPCAP_BIT)) != 0) {
        for (long cap = 0;; ++cap) {
            const long in_set = prctl_call(PR_CAPBSET_READ, cap);
            if (in_set < 0)
                break;  // past the kernel's last capability
            if (in_set == 1 && cap != CAP_SYS_TIME_BIT && prctl_call(PR_CAPBSET_DROP, cap) != 0)
                return -1;
        }
    }
    // Root owns most files of a device: the follower is another user, keeping its permitted
    // capabilities across the change of user (PR_SET_KEEPCAPS) for capset to narrow.
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    if (syscall(GETRESUID, &real, &effective, &saved) != 0)
        return -1;
    if (real == 0 || effective == 0 || saved == 0) {
        if (prctl_call(PR_SET_KEEPCAPS, 1) != 0 || syscall(SETGROUPS, 0, nullptr) != 0 ||
            syscall(SETRESGID, gid, gid, gid) != 0 || syscall(SETRESUID, uid, uid, uid) != 0 ||
            prctl_call(PR_SET_KEEPCAPS, 0) != 0)
            return -1;
        // The calls take an ID of all ones for "leave as is", and a filter may fake success:
        // root is given up only where the process is seen to be the user now.
        if (!all_ids(GETRESUID, uid) || !all_ids(GETRESGID, gid)) {
            errno = EPERM;
            return -1;
        }
    }
    const uint32_t time = caps[0].permitted & (1u << CAP_SYS_TIME_BIT);
    caps[0] = {time, time, 0};
    caps[1] = {0, 0, 0};
    if (syscall(SYS_capset, &header, caps) != 0)
        return -1;
    return prctl_call(PR_SET_NO_NEW_PRIVS, 1) == 0 ? 0 : -1;
}
