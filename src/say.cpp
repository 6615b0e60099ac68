// say and hours_text: printf's way with the programs' few conversions.
#include <stdarg.h>
#include <string.h>

#include "say.h"

namespace {

// Writes `n` in decimal, after zeros up to `width` digits.
void decimal(FILE *to, long long n, int width)
{
    char digits[24];
    int length = 0;
    unsigned long long rest = n < 0 ? 0 - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    do {
        digits[length++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (n < 0)
        putc_unlocked('-', to);
    for (int pad = width - length - (n < 0 ? 1 : 0); pad > 0; --pad)
        putc_unlocked('0', to);
    while (length > 0)
        putc_unlocked(digits[--length], to);
}

// Writes `format` with the arguments of `args`. clang-tidy 14's analyser, run over another file
// first, takes `args` for uninitialised.
// NOLINTBEGIN(clang-analyzer-valist.Uninitialized)
void say_list(FILE *to, const char *format, va_list args)
{
    for (const char *c = format; *c != '\0'; ++c) {
        if (*c != '%' || *++c == '%') {
            putc_unlocked(*c, to);
        } else if (c[0] == '.' && c[1] == '*') {
            const int most = va_arg(args, int);
            const char *s = va_arg(args, const char *);
            fwrite(s, 1, strnlen(s, static_cast<size_t>(most)), to);
            c += 2;
        } else if (*c == 's') {
            fputs(va_arg(args, const char *), to);
        } else {
            int width = 0;
            for (; *c >= '0' && *c <= '9'; ++c)
                width = width * 10 + (*c - '0');
            const bool wide = c[0] == 'l';
            decimal(to, wide ? va_arg(args, long long) : va_arg(args, int), width);
            c += wide ? 2 : 0;
        }
    }
}
// NOLINTEND(clang-analyzer-valist.Uninitialized)

}  // namespace

// C's variadic form, so that the compiler checks each format against its arguments as printf's.
void say(FILE *to, const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format);
    say_list(to, format, args);
    va_end(args);
}

const char *hours_text(int32_t west, char *text)
{
    const int64_t seconds = west < 0 ? -static_cast<int64_t>(west) : west;
    const int64_t hundredths = (seconds * 100 + 1800) / 3600;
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
