#!/usr/bin/env bash
# Every page of docs/ that a file of the tree names by its path exists, and every link of a page
# of docs/ to another page leads to one: a pointer in a comment or a manual page must lead
# somewhere. The files are git's, or, outside a git tree, every file but build/'s.
# Usage: docs_paths_test.bash TOP
set -u
top=$1
cd "$top" || exit 1
# shellcheck source=verdict.bash
source "$(dirname "$0")/verdict.bash"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files() { git ls-files -z; }
else
  files() { find . -path ./build -prune -o -path ./tools/zig/node_modules -prune -o -type f -print0 | sed -z 's|^\./||'; }
fi
named=$(files | xargs -0 grep -ohE '(^|[^A-Za-z0-9_./-])docs/[A-Za-z0-9_-]+\.md' 2>/dev/null | sed 's/^[^d]*//' | sort -u)
missing=$(while read -r path; do [ -z "$path" ] || [ -f "$path" ] || echo "$path"; done <<<"$named" | paste -sd' ' -)
verdict "every docs/ page the tree names exists${missing:+ (missing: $missing)}" "$([ -z "$missing" ]; echo $?)"
[ -n "$named" ]
verdict "the tree names docs/ pages at all, so that the check above checked something" $?
links=$(for page in docs/*.md; do
  grep -oE '\]\([A-Za-z0-9_-]+\.md(#[^)]*)?\)' "$page" | sed -E 's/^\]\(([^)#]*).*/\1/' |
    while read -r target; do [ -f "docs/$target" ] || echo "$page -> $target"; done
done | paste -sd',' - | sed 's/,/, /g')
verdict "every link between docs/ pages leads to one${links:+ (dead: $links)}" "$([ -z "$links" ]; echo $?)"
verdicts "docs paths"
