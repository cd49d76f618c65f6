#!/usr/bin/env bash
# The layers run one way: a library's own folder and those below it can be
# included from it, a folder above cannot.
#   usage: layers_test.sh COMPILER LAYER_VIEWS_FOLDER
set -uo pipefail
compiler=$1
views=$2
order=(services images converter app)
header_of() {
  case $1 in
    services) echo services/errors.h ;;
    images) echo images/pixel_streams.h ;;
    converter) echo converter/request.h ;;
    app) echo app/options.h ;;
  esac
}
compiles() { echo "#include \"$(header_of "$2")\"" | "$compiler" -std=c++20 -fsyntax-only -I "$views/$1" -x c++ - 2>/dev/null; }
failed=0
for ((layer = 0; layer < ${#order[@]}; layer++)); do
  for ((other = 0; other < ${#order[@]}; other++)); do
    from=${order[layer]} to=${order[other]}
    if ((other <= layer)); then
      compiles "$from" "$to" || { echo "$from cannot include $to, a layer at or below it"; failed=1; }
    else
      compiles "$from" "$to" && { echo "$from can include $to, a layer above it"; failed=1; }
    fi
  done
done
exit $failed
