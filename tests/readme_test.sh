#!/usr/bin/env bash
# Runs the README's recipes as they are written, each block marked
# "<!-- recipe: NAME -->", with the built program on the PATH, and checks
# what they make: batches over several jobs and over stand-in machines give
# the bytes of single runs, and the picture recipes make what they promise.
#   usage: readme_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The recipe NAME: the indented block after its marker, indentation removed.
recipe() {
  awk -v name="$1" '
    $0 == "<!-- recipe: " name " -->" { on = 1; next }
    on && /^    / { sub(/^    /, ""); print; next }
    on { exit }
  ' "$source_dir/README.md"
}
run_recipe() {
  local body
  body=$(recipe "$1")
  [ -n "$body" ] || { echo "README has no recipe '$1'"; exit 1; }
  (cd "$work/$2" && bash -euo pipefail -c "$body")
}
fail() { echo "$*"; exit 1; }

# ImageMagick's own programs first, then ombrett as if installed.
export PATH="$build_dir:/usr/bin:$PATH"
for tool in parallel rsync /usr/bin/convert identify xxd; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (./setup.sh --tests)"
done

# A batch of pictures of every size around a chunk, and their single runs.
mkdir "$work/batch"
cp "$source_dir/examples/RGB.PAL" "$work/batch/"
for ((i = 0; i < 36; i++)); do
  head -c $((i * 1931 + (i % 3))) /dev/urandom > "$work/batch/picture-$i.rgb"
done
head -c 100000 /dev/urandom > "$work/batch/large.rgb"
mkdir "$work/single"
for picture in "$work"/batch/*.rgb; do
  (cd "$work/batch" && ombrett --quiet "$(basename "$picture")" "$work/single/$(basename "${picture%.rgb}").idx")
done
check_batch() {
  for single in "$work"/single/*.idx; do
    cmp -s "$single" "$work/batch/$(basename "$single")" || fail "$1: $(basename "$single") differs from a single run"
  done
  rm -f "$work"/batch/*.idx
}

run_recipe batch batch
check_batch batch
run_recipe parallel batch
check_batch parallel
run_recipe xargs batch
check_batch xargs
recipe make > "$work/batch/Makefile"
make -s -C "$work/batch" -j 4
check_batch make
rm "$work/batch/Makefile"

# Stand-in machines: each "host" is a folder of its own, where the commands
# that GNU parallel sends it run, and rsync moves the files in and out.
mkdir -p "$work/hosts/alpha" "$work/hosts/beta"
cat > "$work/stand-in-ssh" <<'EOS'
#!/bin/sh
while [ $# -gt 0 ]; do
  case $1 in
    -l | -p | -o | -i | -F | -S) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
host=$1
shift
[ "${1:-}" = -- ] && shift
cd "$HOSTS/$host" || exit 255
# A login sets the shell that GNU parallel's remote worker runs the job in.
export SHELL=/bin/sh
exec sh -c "$*"
EOS
chmod +x "$work/stand-in-ssh"
HOSTS=$work/hosts PARALLEL_SSH=$work/stand-in-ssh run_recipe cluster batch
check_batch cluster
left=$(find "$work/hosts" -type f)
[ -z "$left" ] || fail "files left on the stand-in machines: $left"

# Pictures in and out.
mkdir "$work/images"
cp "$source_dir/examples/RGB.PAL" "$work/images/"
/usr/bin/convert -size 64x48 -seed 3 plasma:fractal "$work/images/photo.png"
run_recipe png images
[ "$(stat -c %s "$work/images/photo.idx")" -eq $((64 * 48)) ] || fail "png: photo.idx is not one byte a pixel"
[ "$(identify -format %wx%h "$work/images/photo-256.png")" = 64x48 ] || fail "png: photo-256.png has the wrong size"
mv "$work/images/photo-256.png" "$work/images/from-png.png"
/usr/bin/convert "$work/images/photo.png" -quality 100 "$work/images/photo.jpg"
run_recipe images images
[ "$(identify -format %wx%h "$work/images/photo-256.png")" = 64x48 ] || fail "images: photo-256.png has the wrong size"
run_recipe preview images
[ "$(identify -format %wx%h "$work/images/photo-clut.png")" = 64x48 ] || fail "preview: photo-clut.png has the wrong size"
# The palette lookup shows the same picture as the indexed PNG.
/usr/bin/convert "$work/images/from-png.png" -depth 8 rgb:"$work/images/a.rgb"
/usr/bin/convert "$work/images/photo-clut.png" -depth 8 rgb:"$work/images/b.rgb"
cmp -s "$work/images/a.rgb" "$work/images/b.rgb" || fail "preview: the palette lookup differs from the indexed PNG"
run_recipe dither images
for made in photo-fs.png photo-ordered.png photo-positional.png photo-search.png; do
  [ "$(identify -format %wx%h "$work/images/$made")" = 64x48 ] || fail "dither: $made has the wrong size"
done
run_recipe any-palette images
[ "$(identify -format %wx%h "$work/images/photo-16.png")" = 64x48 ] || fail "any-palette: photo-16.png has the wrong size"
[ "$(identify -format %k "$work/images/photo-16.png")" -le 16 ] || fail "any-palette: photo-16.png has more than 16 colours"
run_recipe c-array images
grep -q "unsigned char photo_idx\[\] = {" "$work/images/photo.h" || fail "c-array: no array in photo.h"
# A JPEG straight in, and a PPM through a pipe: ImageMagick's pixels.
run_recipe jpeg images
/usr/bin/convert "$work/images/photo.jpg" -depth 8 rgb:"$work/images/jpeg.rgb"
(cd "$work/images" && ombrett --quiet jpeg.rgb jpeg.idx && ombrett --quiet photo-256.png jpeg-back.idx)
cmp -s "$work/images/jpeg.idx" "$work/images/jpeg-back.idx" || fail "jpeg: the indices differ from ImageMagick's pixels"
/usr/bin/convert "$work/images/photo.png" "$work/images/photo.gif"
run_recipe ppm-pipe images
[ "$(identify -format %wx%h "$work/images/photo-256.png")" = 64x48 ] || fail "ppm-pipe: photo-256.png has the wrong size"
run_recipe gif-bmp images
/usr/bin/convert "$work/images/photo-256.gif" -depth 8 rgb:"$work/images/gif.rgb"
cmp -s "$work/images/gif.rgb" "$work/images/a.rgb" || fail "gif-bmp: photo-256.gif is not the PNG's picture"
[ "$(head -c 2 "$work/images/photo-4.bmp")" = BM ] && [ "$(od -An -tu2 -j28 -N2 "$work/images/photo-4.bmp" | tr -d ' ')" = 4 ] ||
  fail "gif-bmp: photo-4.bmp is no BMP of 4 bits"
run_recipe pipes images
[ "$(identify -format %wx%h "$work/images/photo-big.png")" = 128x96 ] || fail "pipes: photo-big.png has the wrong size"
cmp -s "$work/images/photo-piped.gif" "$work/images/photo-256.gif" || fail "pipes: the piped GIF differs from the file's"
run_recipe c-source images
grep -q "static const uint16_t photo_palette\[\] photo_ALIGN = {" "$work/images/photo.h" || fail "c-source: no RGB565 palette"
run_recipe packed images
[ "$(identify -format "%[png:IHDR.bit_depth]" "$work/images/photo-grey.png")" = 2 ] || fail "packed: photo-grey.png is not of 2 bits"
grep -q "^#define sprite_ROW_BYTES 16$" "$work/images/sprite.h" || fail "packed: sprite.h rows are not 16 bytes"
run_recipe display images
[ "$(stat -c %s "$work/images/oled.bin")" -eq $((64 * 6)) ] || fail "display: oled.bin is not 6 pages of 64 bytes"
grep -q "^extern const uint8_t sprite\[\] sprite_ALIGN;$" "$work/images/sprite.h" || fail "display: sprite.h declares no sprite"
grep -q "^#define sprite_ROW_BYTES 16$" "$work/images/sprite.h" || fail "display: sprite.h rows are not 16 bytes"
[ -s "$work/images/sprite.o" ] || fail "display: sprite.c did not compile"
run_recipe sprite images
# The corner is transparent (entry 0, magenta), the centre the ball's colour.
pixel() { /usr/bin/convert "$work/images/$1" -crop "1x1+$2" -depth 8 rgba:- | od -An -tx1 | tr -d ' \n'; }
[ "$(pixel ball-256.png 0+0)" = ff00ff00 ] || fail "sprite: the corner of ball-256.png is not transparent"
[ "$(pixel ball-256.png 16+16)" = e04020ff ] || fail "sprite: the centre of ball-256.png is not the ball's colour"
grep -q "^#define ball_TRANSPARENT 0$" "$work/images/ball.h" || fail "sprite: ball.h names no transparent entry"
run_recipe tiles images
# 8 x 4 tiles of the map, a byte each; the tiles 16 bytes each, fewer than 32.
[ "$(stat -c %s "$work/images/level.map")" -eq 32 ] || fail "tiles: level.map is not 32 entries"
[ "$(stat -c %s "$work/images/level.attr")" -eq 32 ] || fail "tiles: level.attr is not 32 entries"
[ "$(($(stat -c %s "$work/images/level.2bpp") % 16))" -eq 0 ] || fail "tiles: level.2bpp is not whole tiles"
[ "$(stat -c %s "$work/images/level.2bpp")" -lt 512 ] || fail "tiles: level.2bpp stored every tile"
grep -q "^static const uint8_t level_map\[64\] = {$" "$work/images/level.h" || fail "tiles: level.h has no map"
run_recipe palette-out images
head -1 "$work/images/RGB.gpl" | grep -q "^GIMP Palette$" || fail "palette-out: RGB.gpl is no GIMP palette"
[ "$(stat -c %s "$work/images/sixteen.act")" -eq 772 ] || fail "palette-out: sixteen.act is not 772 bytes"
[ "$(stat -c %s "$work/images/sixteen.bin")" -eq 32 ] || fail "palette-out: sixteen.bin is not 16 entries of two bytes"
# A tile of 16 colours keeps its indices, its colour map the palette.
/usr/bin/convert "$work/images/photo.png" -colors 16 -define png:color-type=3 "$work/images/tile.png"
run_recipe kept images
head -1 "$work/images/tile.gpl" | grep -q "^GIMP Palette$" || fail "kept: tile.gpl is no GIMP palette"
grep -q "^static const uint8_t tile\[\] " "$work/images/tile.h" || fail "kept: no indices in tile.h"
/usr/bin/convert "$work/images/tile.png" -depth 8 rgb:"$work/images/a.rgb"
/usr/bin/convert "$work/images/tile-again.png" -depth 8 rgb:"$work/images/b.rgb"
cmp -s "$work/images/a.rgb" "$work/images/b.rgb" || fail "kept: tile-again.png differs from tile.png"
echo "every recipe ran as written"
