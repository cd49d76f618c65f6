#!/usr/bin/env bash
# The library as a program outside the tree finds it: installed into a
# fresh prefix, the header, both libraries (the shared one by its soname)
# and ombrett.pc are there, and examples/match_example.c, built through
# pkg-config against the shared library and against the static one, writes
# the indices the installed program writes for the same options.
#   usage: api_install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
prefix=$(mktemp -d)
manifest=$build/install_manifest.txt
[ -f "$manifest" ] && cp "$manifest" "$prefix.manifest"
restore() {
  if [ -f "$prefix.manifest" ]; then mv "$prefix.manifest" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$prefix"
}
trap restore EXIT
fail() { echo "$*"; exit 1; }

cmake --install "$build" --prefix "$prefix/usr" >/dev/null
for file in include/ombrett.h lib/libombrett.a lib/libombrett.so.1.4.0 lib/pkgconfig/ombrett.pc; do
  test -f "$prefix/usr/$file" || fail "$file missing"
done
[ "$(readlink "$prefix/usr/lib/libombrett.so.1")" = libombrett.so.1.4.0 ] || fail "libombrett.so.1 is no link to libombrett.so.1.4.0"
[ "$(readlink "$prefix/usr/lib/libombrett.so")" = libombrett.so.1 ] || fail "libombrett.so is no link to libombrett.so.1"
soname=$(readelf -d "$prefix/usr/lib/libombrett.so.1.4.0" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libombrett.so.1 ] || fail "the soname is '$soname'"
cmp -s "$prefix/usr/include/ombrett.h" "$source/include/ombrett.h" || fail "the installed header differs"

export PKG_CONFIG_PATH=$prefix/usr/lib/pkgconfig
[ "$(pkg-config --modversion ombrett)" = "$("$prefix/usr/bin/ombrett" --version | cut -d' ' -f2)" ] ||
  fail "ombrett.pc says version $(pkg-config --modversion ombrett)"
libdir=$(realpath "$(pkg-config --variable=libdir ombrett)")
[ "$libdir" = "$prefix/usr/lib" ] || fail "ombrett.pc's libdir is $libdir"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$prefix/shared" "$source/examples/match_example.c" \
  $(pkg-config --cflags --libs ombrett) -Wl,-rpath,"$libdir" || fail "the example does not build against the shared library"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$prefix/static" "$source/examples/match_example.c" $(pkg-config --cflags ombrett) \
  -L"$libdir" -Wl,-Bstatic -lombrett -Wl,-Bdynamic $(pkg-config --static --libs-only-other --libs-only-l ombrett | sed 's/-lombrett//') ||
  fail "the example does not build against the static library"
loads=$(ldd "$prefix/shared")
[[ $loads == *"libombrett.so.1 => $libdir/libombrett.so.1 "* ]] || fail "the example does not load the installed library: $loads"
loads=$(ldd "$prefix/static")
[[ $loads != *libombrett* ]] || fail "the static example loads libombrett: $loads"

palette=$prefix/usr/share/ombrett/RGB.PAL
"$prefix/usr/bin/ombrett" --quiet --palette="$palette" --match=oklab --dither=floyd-steinberg --width=160 \
  "$source/examples/scene.rgb" "$prefix/program.idx"
for linked in shared static; do
  said=$("$prefix/$linked" "$palette" "$source/examples/scene.rgb" 160 "$prefix/$linked.idx")
  [ "$said" = "libombrett 10400: 160 x 120 pixels" ] || fail "the $linked example says: $said"
  cmp "$prefix/program.idx" "$prefix/$linked.idx" || fail "the $linked example's indices are not the program's"
done
# The Python module, from where it is installed, away from the tree.
python=$prefix/usr/$(sed -n 's/^OMBRETT_PYTHON_DIR:STRING=//p' "$build/CMakeCache.txt")
(cd "$prefix" && PYTHONPATH=$python /usr/bin/python3 -c "
import sys, numpy, ombrett
assert ombrett.__file__.startswith('$python/'), ombrett.__file__
pixels = numpy.fromfile('$source/examples/scene.rgb', dtype=numpy.uint8).reshape(120, 160, 3)
ombrett.Palette.from_file('$palette').match(pixels).tofile('python.idx')") || fail "the installed Python module fails"
cmp "$prefix/program.idx" "$prefix/python.idx" || fail "the installed Python module's indices are not the program's"
echo "installed, built through pkg-config, shared and static, and matched as the program does, from C and Python"
