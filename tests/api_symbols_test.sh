#!/usr/bin/env bash
# The shared library exports exactly the functions that the header
# declares, and nothing of the engine or of C++.
#   usage: api_symbols_test.sh LIBRARY HEADER
set -euo pipefail
exported=$(nm -D --defined-only "$1" | awk '{print $3}' | sed 's/@.*//' | sort)
declared=$(grep -o '^OMBRETT_API [^(]*(' "$2" | sed 's/($//; s/.*[ *]//' | sort)
[ -n "$declared" ] || { echo "no function found in $2"; exit 1; }
if [ "$exported" != "$declared" ]; then
  echo "exported and declared differ (< exported, > declared):"
  diff <(echo "$exported") <(echo "$declared") || true
  exit 1
fi
echo "$(echo "$exported" | wc -l) functions exported, as declared"
