#!/bin/sh
# Run by CTest after every other test: says which tests were skipped, and why, on CTest's own
# output, its parent's, where its summary then names them without a reason. Usage: skipped.sh DIR,
# the notes' directory, a file for each skipped test (tests/skip_notes.cpp, verdict.bash).
# Not into a regular file, where CTest's own next lines, written at its offset, would overwrite
# them: a terminal or a pipe.
[ -d "$1" ] && [ ! -f "/proc/$PPID/fd/1" ] || exit 0
{
	echo "Skipped, and why:"
	sed 's/^/    /' "$1"/*
} >>"/proc/$PPID/fd/1"
