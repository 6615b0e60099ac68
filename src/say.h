// The messages of the programs, written as printf writes them for the conversions they use, so
// that ktzd needs no printf, whose floating point alone is a fifth of ktzd on arm64
// (docs/performance.md).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/// Writes `format` and its arguments to `to` as printf would, for %s, %.*s, %d and %lld, each
/// number with a width of zeros or none (%02d, %04lld), and %%: nothing else. To standard error
/// once say_logged is set, to that instead, as a failure.
void say(FILE *to, const char *format, ...) __attribute__((format(printf, 2, 3)));

/// As say to standard error, for what is no failure: what was written, the zone found.
void say_info(const char *format, ...) __attribute__((format(printf, 1, 2)));

/// The severities of what say and say_info are given, as syslog numbers them.
inline constexpr int SAY_FAILURE = 3;  ///< LOG_ERR
inline constexpr int SAY_INFO = 6;     ///< LOG_INFO

/// Where standard error's messages go instead, where set: a line, without its line break, of
/// `length` bytes, at `severity`. ktzd's follower sets it to syslog in the background.
extern void (*say_logged)(int severity, const char *line, size_t length);

/// An offset of `west` seconds west as hours, rounded to hundredths, as "%.2f" writes them:
/// "-3.28", "5.75", "0.00". `text` holds at least 16 bytes.
const char *hours_text(int32_t west, char *text);
