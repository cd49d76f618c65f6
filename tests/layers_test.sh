#!/usr/bin/env bash
# The layers run one way: a library's own folder and those below it can be
# included from it, a folder above cannot. Each layer is given with the
# include folders its library compiles with, as CMake sets them.
#   usage: layers_test.sh COMPILER LAYER=FOLDER:FOLDER... (lowest first)
set -uo pipefail
compiler=$1
shift
order=() roots=()
for given in "$@"; do
  order+=("${given%%=*}")
  roots+=("${given#*=}")
done
header_of() {
  case $1 in
    lib) echo palette.h ;;
    services) echo errors.h ;;
    images) echo pixel_streams.h ;;
    converter) echo request.h ;;
    app) echo options.h ;;
  esac
}
compiles() {
  local flags=() folder
  IFS=: read -ra folders <<<"${roots[$1]}"
  for folder in "${folders[@]}"; do flags+=(-I "$folder"); done
  echo "#include \"$(header_of "$2")\"" | "$compiler" -std=c++20 -fsyntax-only "${flags[@]}" -x c++ - 2>/dev/null
}
failed=0
for ((layer = 0; layer < ${#order[@]}; layer++)); do
  for ((other = 0; other < ${#order[@]}; other++)); do
    from=${order[layer]} to=${order[other]}
    if ((other <= layer)); then
      compiles "$layer" "$to" || { echo "$from cannot include $to, a layer at or below it"; failed=1; }
    else
      compiles "$layer" "$to" && { echo "$from can include $to, a layer above it"; failed=1; }
    fi
  done
done
exit $failed
