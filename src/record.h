// The kernel's timezone record as both programs write it: ktz set once, ktzd at each change.
#pragma once

/// "Failed to read kernel timezone: %s\n", for a read of the record that the kernel refuses.
extern const char READ_FAILED[];

/// Says on standard error, by format `format` of say's, why the kernel refused: errno's text. 1.
int report_refusal(const char *format);

/// Writes `minutes` into tz_minuteswest, tz_dsttime as read, sealing a record read with zero
/// minutes first (docs/kernel.md), the minutes read into *found where it is given: 0, or 1 after
/// saying on standard error what the kernel refused.
int write_minutes(int minutes, int *found = nullptr);

/// Flushes standard output: true, or false after saying on standard error why it failed.
bool flush_output();
