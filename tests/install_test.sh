#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what lands there: the
# program, which runs, a manual page compressed as Debian asks that man
# renders without warnings, the copyright, the example palette that the
# program names when none is found, and the bash completion, which
# completes options, their kinds and file names. Then builds the .deb,
# whose contents, control fields and extracted program are checked the same
# way, and uninstalls, which must leave no file of the install though the
# package's build came after it.
#   usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
prefix=$(mktemp -d)
# The build's own manifest names what a real install put in place: kept.
manifest=$build/install_manifest.txt
[ -f "$manifest" ] && cp "$manifest" "$prefix.manifest"
restore() {
  if [ -f "$prefix.manifest" ]; then mv "$prefix.manifest" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$prefix"
}
trap restore EXIT
fail() { echo "$*"; exit 1; }

cmake --install "$build" --prefix "$prefix/usr" >/dev/null
source=$(cd "$(dirname "$0")/.." && pwd)
# The Python module's folder, as the build chose it.
python=$(sed -n 's/^OMBRETT_PYTHON_DIR:STRING=//p' "$build/CMakeCache.txt")/ombrett
extension=_ombrett$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
installed="bin/ombrett include/ombrett.h lib/libombrett.a lib/libombrett.so lib/libombrett.so.1 lib/libombrett.so.1.4.0
  lib/pkgconfig/ombrett.pc $python/__init__.py $python/$extension $python/palette_files.py share/bash-completion/completions/ombrett share/doc/ombrett/copyright
  share/man/man1/ombrett.1.gz share/ombrett/RGB.PAL"
for file in $installed; do
  test -e "$prefix/usr/$file" || fail "$file missing"
done
cmp -s "$prefix/usr/share/ombrett/RGB.PAL" "$source/examples/RGB.PAL" || fail "share/ombrett/RGB.PAL differs"
cmp -s "$prefix/usr/share/doc/ombrett/copyright" "$source/doc/copyright" || fail "share/doc/ombrett/copyright differs"

# A manual as Debian installs it: gzip at its best (XFL 2), with no file
# name (FLG 0) and no time (MTIME 0) in its header, the page unchanged.
check_manual() {
  local page=$1
  [ "$(od -An -tx1 -N10 "$page" | tr -d ' ')" = 1f8b0800000000000203 ] || fail "$page is not gzip -9n: $(od -An -tx1 -N10 "$page")"
  gzip -dc "$page" | cmp -s - "$source/doc/ombrett.1" || fail "$page is not doc/ombrett.1"
}
check_manual "$prefix/usr/share/man/man1/ombrett.1.gz"

# The program of a prefix: it runs, and names the prefix's palette when the
# current folder has none; with that palette copied, black, white and the
# colour of levels 1, 1, 1 take the entries 0, 255 and 32 + 8 + 1.
check_program() {
  local root=$1 here
  version=$("$root/bin/ombrett" --version)
  [ "$version" = "ombrett 1.00" ] || fail "installed ombrett says '$version' for its version"
  here=$(mktemp -d -p "$prefix")
  printf '\000\000\000\377\377\377\044\124\044' > "$here/in.rgb"
  message=$(cd "$here" && "$root/bin/ombrett" in.rgb out.idx 2>&1) && fail "converted without a palette"
  [ "$message" = "ombrett: cannot open palette 'RGB.PAL' in $here: No such file or directory (name one with --palette, or copy $root/share/ombrett/RGB.PAL)" ] ||
    fail "without a palette: $message"
  cp "$root/share/ombrett/RGB.PAL" "$here/"
  (cd "$here" && "$root/bin/ombrett" in.rgb out.idx) || fail "the installed palette does not convert"
  [ "$(od -An -tu1 "$here/out.idx" | tr -s ' ')" = " 0 255 41" ] || fail "the installed palette converts wrongly"
}
check_program "$prefix/usr"

warnings=$(MANWIDTH=80 man --warnings -l "$prefix/usr/share/man/man1/ombrett.1.gz" 2>&1 >"$prefix/page.txt")
[ -z "$warnings" ] || fail "man warns: $warnings"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES ENVIRONMENT "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  grep -q "^$section" "$prefix/page.txt" || fail "no $section section"
done

# The completion, as bash calls it: the words so far, the one completed.
complete_words() {
  (
    cd "$prefix"
    # shellcheck disable=SC1091
    source "$prefix/usr/share/bash-completion/completions/ombrett"
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _ombrett
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
  )
}
touch "$prefix/photo.png" "$prefix/photo.jpg"
[ "$(complete_words ombrett --mat)" = "--match= " ] || fail "completion: --mat gives $(complete_words ombrett --mat)"
[ "$(complete_words ombrett --dither = "")" = "atkinson burkes floyd-steinberg jarvis none ordered positional riemersma search sierra sierra-lite sierra2 stucki " ] || fail "completion: --dither="
[ "$(complete_words ombrett --dither-matrix = b)" = "bayer16 bayer2 bayer4 bayer8 blue-noise " ] ||
  fail "completion: --dither-matrix=b"
[ "$(complete_words ombrett --dither-m)" = "--dither-map= --dither-matrix= " ] || fail "completion: --dither-m"
[ "$(complete_words ombrett --dither-mat)" = "--dither-matrix= " ] || fail "completion: --dither-mat"
[ "$(complete_words ombrett --plan-size = "")" = "2 3 4 " ] || fail "completion: --plan-size="
[ "$(complete_words ombrett --dither-map = "")" = "edges none " ] || fail "completion: --dither-map="
[ "$(complete_words ombrett --match = o)" = "oklab " ] || fail "completion: --match=o"
[ "$(complete_words ombrett --c-palette = rgb)" = "rgb332 rgb444 rgb555 rgb565 rgb565be rgb565le rgb888 " ] ||
  fail "completion: --c-palette=rgb"
[ "$(complete_words ombrett --c-palette = b)" = "bgr555 bgr565 " ] || fail "completion: --c-palette=b"
[ "$(complete_words ombrett --bit-order = "")" = "lsb msb " ] || fail "completion: --bit-order="
[ "$(complete_words ombrett --layout = p)" = "pages " ] || fail "completion: --layout=p"
[ "$(complete_words ombrett --row)" = "--row-align= " ] || fail "completion: --row gives $(complete_words ombrett --row)"
[ "$(complete_words ombrett --bits = "")" = "1 2 4 8 " ] || fail "completion: --bits="
[ "$(complete_words ombrett --max)" = "--max-pixels= " ] || fail "completion: --max gives $(complete_words ombrett --max)"
[ "$(complete_words ombrett --tra)" = "--transparent= " ] || fail "completion: --tra gives $(complete_words ombrett --tra)"
[ "$(complete_words ombrett --alpha)" = "--alpha-threshold= " ] || fail "completion: --alpha gives $(complete_words ombrett --alpha)"
[ "$(complete_words ombrett --kee)" = "--keep-paths " ] || fail "completion: --kee gives $(complete_words ombrett --kee)"
[ "$(complete_words ombrett photo.)" = "photo.jpg photo.png " ] || fail "completion: file names"
[ "$(complete_words ombrett -p photo.p)" = "photo.png " ] || fail "completion: the palette's name"
[ "$(complete_words ombrett -p in)" = "input " ] || fail "completion: -p in gives $(complete_words ombrett -p in)"
[ "$(complete_words ombrett --palette = i)" = "input " ] || fail "completion: --palette=i"
mkdir "$prefix/photos"
for words in "-d p" "--out-dir p" "--out-dir = p"; do
  # shellcheck disable=SC2086
  [ "$(complete_words ombrett $words)" = "photos " ] || fail "completion: $words gives $(complete_words ombrett $words)"
done
[ "$(complete_words ombrett -t "")" = "bmp c gif h idx png " ] || fail "completion: -t"
[ "$(complete_words ombrett --type = p)" = "png " ] || fail "completion: --type=p"
[ "$(complete_words ombrett --png-level = "")" = "0 1 2 3 4 5 6 7 8 9 " ] || fail "completion: --png-level="
[ "$(complete_words ombrett --png-level 7)" = "7 " ] || fail "completion: --png-level 7"
for pair in --out:--out-dir= --ty:--type= --png:--png-level= --hei:--height=; do
  [ "$(complete_words ombrett "${pair%%:*}")" = "${pair#*:} " ] || fail "completion: ${pair%%:*} gives $(complete_words ombrett "${pair%%:*}")"
done

# The package: its files under /usr, owned by root, of the modes Debian
# asks; its version the program's; its dependencies; and a run of the
# program extracted from it.
(cd "$build" && cpack -B "$prefix/package" >/dev/null) || fail "cpack failed"
deb=$(ls "$prefix"/package/ombrett_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '$6 !~ /\/$/ {print $6}' | sort | tr '\n' ' ')
expected=$(for file in $installed; do printf './usr/%s ' "$file"; done)
[ "$contents" = "$expected" ] || fail "the package holds: $contents"
modes=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort -k 3)
while read -r mode owner file; do
  [ "$owner" = root/root ] || fail "$file belongs to $owner"
  case $file in
  */) want=drwxr-xr-x ;;
  ./usr/bin/ombrett) want=-rwxr-xr-x ;;
  ./usr/lib/libombrett.so | ./usr/lib/libombrett.so.1) want=lrwxrwxrwx ;;
  *) want=-rw-r--r-- ;;
  esac
  [ "$mode" = "$want" ] || fail "$file has the mode $mode"
done <<<"$modes"
version=$(dpkg-deb -f "$deb" Version)
[ "ombrett $version" = "$("$build/ombrett" --version)" ] || fail "the package's version $version is not the program's"
[ "$(basename "$deb")" = "ombrett_${version}_$(dpkg-deb -f "$deb" Architecture).deb" ] || fail "the package is named $deb"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libspng0 libjpeg62-turbo libgif7; do
  [[ $depends == *"$library"* ]] || fail "the package does not depend on $library: $depends"
done
dpkg-deb -x "$deb" "$prefix/extracted"
check_program "$prefix/extracted/usr"
check_manual "$prefix/extracted/usr/share/man/man1/ombrett.1.gz"
cmp -s "$prefix/extracted/usr/share/doc/ombrett/copyright" "$source/doc/copyright" || fail "the package's copyright differs"

# make uninstall's target, after the package was built: every file of the
# install goes, nothing else is left.
cmake --build "$build" --target uninstall >/dev/null
left=$(find "$prefix/usr" -type f)
[ -z "$left" ] || fail "left after uninstall: $left"
for folder in share/ombrett share/doc/ombrett; do
  [ ! -e "$prefix/usr/$folder" ] || fail "$folder left after uninstall"
done
echo "installed, rendered, completed, uninstalled and packaged"
