// The messages of the programs, written as printf writes them for the conversions they use, so
// that ktzd needs no printf, whose floating point alone is a fifth of ktzd on arm64
// (docs/performance.md).
#pragma once

#include <stdint.h>
#include <stdio.h>

/// Writes `format` and its arguments to `to` as printf would, for %s, %.*s, %d and %lld, each
/// number with a width of zeros or none (%02d, %04lld), and %%: nothing else.
void say(FILE *to, const char *format, ...) __attribute__((format(printf, 2, 3)));

/// An offset of `west` seconds west as hours, rounded to hundredths, as "%.2f" writes them:
/// "-3.28", "5.75", "0.00". `text` holds at least 16 bytes.
const char *hours_text(int32_t west, char *text);
