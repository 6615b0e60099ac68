// The kernel layer's giving up of privileges against the machine's real kernel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "child.h"
#include "kernel/kernel.h"
#include "kernel_record.h"

namespace {

// Started as root, the drop becomes the user given, wholly; an ID of all ones, which the kernel's
// calls take for "leave as is", leaves root, and so fails.
TEST(KernelLayer, GivesRootUpWhollyOrFails)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: there is no root to give up";
    struct drop {
        uint32_t uid, gid;
        int result;
    };
    for (const drop &d : {drop{65534, 65534, 0}, drop{UINT32_MAX, 65534, EPERM}, drop{65534, UINT32_MAX, EPERM}}) {
        SCOPED_TRACE(std::to_string(d.uid) + ":" + std::to_string(d.gid));
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            const int result = kernel_drop_privileges(d.uid, d.gid) == 0 ? 0 : errno;
            uid_t r = 0, e = 0, s = 0;
            gid_t rg = 0, eg = 0, sg = 0;
            const bool user = getresuid(&r, &e, &s) == 0 && getresgid(&rg, &eg, &sg) == 0 && r == 65534 && e == 65534 &&
                              s == 65534 && rg == 65534 && eg == 65534 && sg == 65534;
            _exit(result == 0 && !user ? 99 : result);
        }
        int status = 0;
        ASSERT_TRUE(reaped_within(child, &status)) << "the child did not end within 30 s";
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), d.result) << "99: it answered 0 and was not user and group 65534";
    }
}

}  // namespace
