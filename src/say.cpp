// say and hours_text: printf's way with the programs' few conversions.
#include <stdarg.h>
#include <string.h>

#include "say.h"

namespace {

// A message gathered whole before it is written, so that it reaches an unbuffered stderr (a
// console, a supervisor's log pipe) in one write, not torn among other writers' lines. A logged
// one is cut at the buffer's end, as syslog's lines are short.
struct message {
    FILE *to;
    bool logged;
    size_t length;
    char text[1024];
};

void put(message &m, const char *s, size_t n)
{
    for (; n > 0; --n, ++s) {
        if (m.length == sizeof m.text) {
            if (m.logged)
                return;
            fwrite(m.text, 1, m.length, m.to);
            m.length = 0;
        }
        m.text[m.length++] = *s;
    }
}

// Puts `n` in decimal, after zeros up to `width` digits.
void decimal(message &m, long long n, int width)
{
    char digits[24];
    int length = 0;
    unsigned long long rest = n < 0 ? 0 - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    do {
        digits[length++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (n < 0)
        put(m, "-", 1);
    for (int pad = width - length - (n < 0 ? 1 : 0); pad > 0; --pad)
        put(m, "0", 1);
    while (length > 0)
        put(m, &digits[--length], 1);
}

// Puts `format` with the arguments of `args`. clang-tidy 14's analyser, run over another file
// first, takes `args` for uninitialised.
// NOLINTBEGIN(clang-analyzer-valist.Uninitialized)
void say_list(message &m, const char *format, va_list args)
{
    for (const char *c = format; *c != '\0'; ++c) {
        if (*c != '%' || *++c == '%') {
            put(m, c, 1);
        } else if (c[0] == '.' && c[1] == '*') {
            const int most = va_arg(args, int);
            const char *s = va_arg(args, const char *);
            put(m, s, strnlen(s, static_cast<size_t>(most)));
            c += 2;
        } else if (*c == 's') {
            const char *s = va_arg(args, const char *);
            put(m, s, strlen(s));
        } else {
            int width = 0;
            for (; *c >= '0' && *c <= '9'; ++c)
                width = width * 10 + (*c - '0');
            const bool wide = c[0] == 'l';
            decimal(m, wide ? va_arg(args, long long) : va_arg(args, int), width);
            c += wide ? 2 : 0;
        }
    }
}
// NOLINTEND(clang-analyzer-valist.Uninitialized)

// Puts the message to its stream, or to say_logged without its line break.
void say_end(message &m, int severity)
{
    if (!m.logged) {
        fwrite(m.text, 1, m.length, m.to);
        return;
    }
    const size_t n = m.length > 0 && m.text[m.length - 1] == '\n' ? m.length - 1 : m.length;
    say_logged(severity, m.text, n);
}

}  // namespace

void (*say_logged)(int severity, const char *line, size_t length) = nullptr;

// C's variadic form, so that the compiler checks each format against its arguments as printf's.
void say(FILE *to, const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
    message m;
    m.to = to;
    m.logged = to == stderr && say_logged != nullptr;
    m.length = 0;
    va_list args;
    va_start(args, format);
    say_list(m, format, args);
    va_end(args);
    say_end(m, SAY_FAILURE);
}

void say_info(const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
    message m;
    m.to = stderr;
    m.logged = say_logged != nullptr;
    m.length = 0;
    va_list args;
    va_start(args, format);
    say_list(m, format, args);
    va_end(args);
    say_end(m, SAY_INFO);
}

namespace {

// Whether printf rounds up the tie `seconds` / 3600 hours, `seconds` an odd multiple of 18, to
// hundredths: it rounds the double nearest, which stands above the exact half or below it. The
// quotient is n / 200 = (n / 25) / 8 for odd n, so the double stands above where n / 25 rounds
// up to 53 bits: where the remainder of n * 2^k / 25 is over half of 25, for the k that puts the
// quotient in [2^52, 2^53). An exact quotient (n a multiple of 25) is a true tie, which printf
// rounds to an even last digit.
bool tie_rounds_up(int64_t seconds)
{
    const int64_t n = seconds / 18;
    if (n % 25 == 0)
        return (n / 2) % 2 == 1;  // the hundredths below the half, odd
    int e = 0;                    // floor(log2(n / 25))
    if (n >= 25) {
        while (n >= (25LL << (e + 1)))
            ++e;
    } else {
        while ((n << -e) < 25)
            --e;
    }
    int64_t power = 1;  // 2^(52 - e) mod 25
    for (int k = 0; k < 52 - e; ++k)
        power = power * 2 % 25;
    return n % 25 * power % 25 * 2 > 25;
}

}  // namespace

const char *hours_text(int32_t west, char *text)
{
    const int64_t seconds = west < 0 ? -static_cast<int64_t>(west) : west;
    int64_t hundredths = (seconds * 100 + 1800) / 3600;  // the nearest, a tie up
    if (seconds % 36 == 18 && !tie_rounds_up(seconds))
        --hundredths;
    char *p = text;
    if (west < 0)
        *p++ = '-';
    char digits[24];
    int length = 0;
    for (int64_t rest = hundredths; length < 3 || rest != 0; rest /= 10)
        digits[length++] = static_cast<char>('0' + rest % 10);
    while (length > 2)
        *p++ = digits[--length];
    *p++ = '.';
    *p++ = digits[1];
    *p++ = digits[0];
    *p = '\0';
    return text;
}
