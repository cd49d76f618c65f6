#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what lands there: the
# program, which runs, and a manual page that man renders without warnings.
#   usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/ombrett" || { echo "bin/ombrett missing"; exit 1; }
test -f "$prefix/share/man/man1/ombrett.1" || { echo "share/man/man1/ombrett.1 missing"; exit 1; }

version=$("$prefix/bin/ombrett" --version)
[ "$version" = "ombrett 1.00" ] || { echo "installed ombrett says '$version' for its version"; exit 1; }

warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/ombrett.1" 2>&1 >"$prefix/page.txt")
[ -z "$warnings" ] || { echo "man warns: $warnings"; exit 1; }
for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES ENVIRONMENT "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  grep -q "^$section" "$prefix/page.txt" || { echo "no $section section"; exit 1; }
done
echo "installed and rendered"
