// /etc/passwd's lines, "name:password:uid:gid:...", read for one name.
#include <string.h>

#include "ktzd/passwd.h"

namespace {

// A decimal ID from `at` up to the next ':' before `end`, into *id: the character after it, or
// nullptr where there is none.
const char *id_field(const char *at, const char *end, uint32_t *id)
{
    uint64_t n = 0;
    const char *start = at;
    for (; at < end && *at >= '0' && *at <= '9' && n <= UINT32_MAX; ++at)
        n = n * 10 + static_cast<uint64_t>(*at - '0');
    if (at == start || at == end || *at != ':' || n > UINT32_MAX)
        return nullptr;
    *id = static_cast<uint32_t>(n);
    return at + 1;
}

}  // namespace

bool passwd_user(const char *text, size_t size, const char *name, uint32_t *uid, uint32_t *gid)
{
    const size_t length = strlen(name);
    if (strchr(name, ':') != nullptr)
        return false;  // no name: it would match the fields after one
    const char *const end = text + size;
    for (const char *line = text; line < end;) {
        const char *next = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char *line_end = next != nullptr ? next : end;
        const char *password = line + length;
        if (length > 0 && password < line_end && memcmp(line, name, length) == 0 && *password == ':') {
            const char *ids =
                static_cast<const char *>(memchr(password + 1, ':', static_cast<size_t>(line_end - password - 1)));
            uint32_t u = 0;
            uint32_t g = 0;
            const char *rest = ids != nullptr ? id_field(ids + 1, line_end, &u) : nullptr;
            if (rest != nullptr && id_field(rest, line_end, &g) != nullptr) {
                *uid = u;
                *gid = g;
                return true;
            }
            return false;
        }
        line = line_end + 1;
    }
    return false;
}
