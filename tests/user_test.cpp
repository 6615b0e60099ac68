// ktzd's user in place of root (-u USER), against the fake kernel: found in /etc/passwd, refused
// where it would leave root.
#include "follow_fixture.h"

namespace {

// -u USER: started as root, the follower becomes USER of /etc/passwd, with its group, in place of
// 65534; a user that is not there, is root or has an ID that is none is said, and nothing is
// touched.
TEST_F(Follow, BecomesTheUserGiven)
{
    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\n"
                               "ktzd:x:oops:1::/:/bin/false\n"
                               "nouid:x:4294967295:5::/:/bin/false\n"
                               "nogid:x:200:4294967295::/:/bin/false\n"
                               "tty:x:5:5:5:/dev:/bin/false\n"
                               "ktz:x:101:102:Kernel timezone record:/:/bin/false";
    struct user_case {
        const char *user;
        int status;
        std::pair<uint32_t, uint32_t> became;
        const char *err;  // the first of it
    };
    const user_case cases[] = {
        {nullptr, 0, {65534, 65534}, "tz_minuteswest set to"},
        {"ktz", 0, {101, 102}, "tz_minuteswest set to"},
        {"kt", 1, {0, 0}, "No user kt in /etc/passwd\n"},
        {"ktzd", 1, {0, 0}, "No user ktzd in /etc/passwd\n"},
        {"root", 1, {0, 0}, "User root is root: ktzd gives root up\n"},
        // setresuid(-1, -1, -1) leaves root as it is; a ':' would match the fields after a name.
        {"nouid", 1, {0, 0}, "User nouid has user or group ID 4294967295, which means none\n"},
        {"nogid", 1, {0, 0}, "User nogid has user or group ID 4294967295, which means none\n"},
        {"tty:x", 1, {0, 0}, "No user tty:x in /etc/passwd\n"},
    };
    for (const user_case &u : cases) {
        SCOPED_TRACE(u.user != nullptr ? u.user : "no -u");
        fake_kernel = {};
        fake_kernel.files["/etc/passwd"] = passwd;
        fake_kernel.clock = WINTER_2026;
        fake_kernel.events = {{WINTER_2026 + 1, true, 0}};
        const captured c = follow("Europe/Berlin", options(true, -1, nullptr, u.user));
        EXPECT_EQ(c.status, u.status);
        EXPECT_EQ(fake_kernel.user, u.became);
        EXPECT_EQ(c.err.compare(0, strlen(u.err), u.err), 0) << c.err;
        EXPECT_EQ(fake_kernel.calls.empty(), u.status != 0);
    }
}

}  // namespace
