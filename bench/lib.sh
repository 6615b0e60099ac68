# shellcheck shell=bash disable=SC2154 # work is the sourcing script's
# The benchmark scripts' helpers, sourced by bench/run and bench/hardening from the tree's top,
# with $work the directory they build in.

have() { command -v "$1" >/dev/null 2>&1; }

# build DIR PRESET [cmake -D options...]: a shipped preset plus the benchmark's programs, into DIR;
# a failure is said on standard error, with where to read why.
build() {
  local dir=$1 preset=$2
  shift 2
  rm -rf "$dir"
  if cmake --preset "$preset" -B "$dir" -DBUILD_TESTING=OFF -DKTZ_BENCHMARK=ON "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" --parallel >>"$dir.log" 2>&1; then
    return 0
  fi
  echo "${0#./}: building $preset failed: see $dir.log" >&2
  return 1
}
# strip_for FILE: the strip of the file's toolchain: the target's binutils, or LLVM's for zig's
# builds, whose layout binutils would change.
strip_for() {
  case $(readelf -h "$1" | sed -n 's/^ *Machine: *//p') in
    AArch64) echo aarch64-linux-gnu-strip ;;
    ARM) echo arm-linux-gnueabihf-strip ;;
    RISC-V) echo riscv64-linux-gnu-strip ;;
    MIPS*) readelf -h "$1" | grep -q 'big endian' && echo mips-linux-gnu-strip || echo mipsel-linux-gnu-strip ;;
    *) echo strip ;;
  esac
}
stripped_size() {  # FILE [STRIP]
  "${2:-$(strip_for "$1")}" -o "$work/stripped" "$1"
  stat -c %s "$work/stripped"
}
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd, -; }
relocations() { readelf -rW "$1" | grep -cE '^[0-9a-f]+ +[0-9a-f]+ +R_' || true; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# cached DIR NAME: a variable of DIR's CMake cache, of any type: the preset's KTZ_HARDENING, or
# KTZ_HARDENING_GOT.
cached() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
# loaded_size FILE: the bytes of code and data the program loads, without the file's padding.
loaded_size() { size "$1" | awk 'NR == 2 { print $1 + $2 }'; }

