#!/usr/bin/env bash
# Installs what building ombrett needs, and with --tests what its tests and
# benchmark need too, where it is missing, and with --bench those and the
# programs that bench/throughput and bench/quality measure ombrett against.
# Uses apt-get (through sudo when not root); where it cannot install, it says
# what to install and stops.
#   usage: ./setup.sh [--tests | --bench]
set -euo pipefail

tests=false
bench=false
[ "${1:-}" = --tests ] && tests=true
[ "${1:-}" = --bench ] && tests=true && bench=true

have_header() { [ -f "/usr/include/$1" ] || [ -f "/usr/include/x86_64-linux-gnu/$1" ]; }

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
command -v pkg-config >/dev/null || need+=(pkg-config)
have_header editline/readline.h || need+=(libedit-dev)
have_header spng.h || need+=(libspng-dev)
have_header jpeglib.h || need+=(libjpeg62-turbo-dev)
have_header gif_lib.h || need+=(libgif-dev)
have_header zlib.h || need+=(zlib1g-dev)
have_header isa-l/igzip_lib.h || need+=(libisal-dev)
have_header libdeflate.h || need+=(libdeflate-dev)
# The Python module's extension is built on Python 3's headers.
/usr/bin/python3 -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(sysconfig.get_paths()["include"] + "/Python.h"))' 2>/dev/null ||
  need+=(python3-dev)
if $tests; then
  have_header gtest/gtest.h || need+=(libgtest-dev)
  command -v tmux >/dev/null || need+=(tmux)
  # The real ImageMagick, not whatever else answers to `convert` on the PATH.
  /usr/bin/convert -version 2>/dev/null | grep -q ImageMagick || need+=(imagemagick)
  # Arithmetic-coded JPEGs, which ImageMagick does not write, restart
  # markers put in by jpegtran, and djpeg, the floor of bench/throughput.
  command -v cjpeg >/dev/null || need+=(libjpeg-turbo-progs)
  command -v man >/dev/null || need+=(man-db)
  command -v parallel >/dev/null || need+=(parallel)
  command -v rsync >/dev/null || need+=(rsync)
  command -v strace >/dev/null || need+=(strace)
  # make package builds a .deb; dpkg-shlibdeps finds its dependencies.
  command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
  command -v setpriv >/dev/null || need+=(util-linux)
  [ -x /usr/bin/time ] || need+=(time)
  command -v bc >/dev/null || need+=(bc)
  command -v xxd >/dev/null || need+=(xxd)
  # The C source output is compiled by the system's C compiler.
  command -v cc >/dev/null || need+=(gcc)
  command -v mkfs.ext4 >/dev/null || need+=(e2fsprogs)
  PATH="$PATH:/usr/sbin:/sbin" command -v mkfs.btrfs >/dev/null || need+=(btrfs-progs)
  command -v setfacl >/dev/null || need+=(acl)
  command -v setfattr >/dev/null || need+=(attr)
  # The layout and the lint that make test checks.
  command -v clang-format >/dev/null || need+=(clang-format)
  command -v clang-tidy >/dev/null || need+=(clang-tidy)
  # The fuzz targets: clang with its libFuzzer and sanitizer runtimes.
  command -v clang++ >/dev/null || need+=(clang)
  compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null || need+=(libclang-rt-dev)
  # ThreadSanitizer's runtime for g++.
  compgen -G "/usr/lib/*/libtsan.so.*" >/dev/null || need+=(libtsan2)
  # The self-test of bench/quality's measure, in Debian's own Python, whose
  # Pillow is also the second independent reader of the pictures written.
  [ -x /usr/bin/python3 ] || need+=(python3)
  /usr/bin/python3 -c 'import numpy' 2>/dev/null || need+=(python3-numpy)
  /usr/bin/python3 -c 'import scipy.fft, scipy.ndimage' 2>/dev/null || need+=(python3-scipy)
  /usr/bin/python3 -c 'import PIL' 2>/dev/null || need+=(python3-pil)
  # The Python module's tests.
  /usr/bin/python3 -c 'import pytest' 2>/dev/null || need+=(python3-pytest)
  # make test-aarch64: the suite cross-built for 64-bit ARM against Debian's
  # arm64 libraries, run under qemu-user.
  command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
  command -v qemu-aarch64 >/dev/null || need+=(qemu-user)
  [ -f /usr/lib/binfmt.d/qemu-aarch64.conf ] || need+=(qemu-user-binfmt)
  for package in libspng-dev libjpeg62-turbo-dev libgif-dev zlib1g-dev libedit-dev libgtest-dev libstdc++6; do
    dpkg -s "$package:arm64" >/dev/null 2>&1 || need+=("$package:arm64")
  done
fi
if $bench; then
  command -v vips >/dev/null || need+=(libvips-tools)
  command -v pngquant >/dev/null || need+=(pngquant)
  # The peer of the indexed PNG's compression on every core.
  command -v pigz >/dev/null || need+=(pigz)
fi
# ARM programs handed to qemu by the kernel, as systemd-binfmt does at boot
# where it runs: the tests start the ARM program as they start any other.
register_qemu() {
  $tests || return 0
  local formats=/proc/sys/fs/binfmt_misc
  [ -e "$formats/qemu-aarch64" ] && return 0
  [ -e "$formats/register" ] || "${as_root[@]}" mount -t binfmt_misc binfmt_misc "$formats" || true
  if ! "${as_root[@]}" sh -c "cat /usr/lib/binfmt.d/qemu-aarch64.conf > $formats/register"; then
    echo "setup: could not register qemu-aarch64 with binfmt_misc; make test-aarch64 needs it" >&2
    exit 1
  fi
}

as_root=()
if ((${#need[@]} == 0)); then
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  register_qemu
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "setup: please install these packages: ${need[*]}" >&2
  exit 1
fi
echo "setup: installing ${need[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Debian's arm64 libraries install beside the native ones once dpkg knows the architecture.
if [[ " ${need[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${as_root[@]}" dpkg --add-architecture arm64
fi
if ! { "${as_root[@]}" apt-get update -q && "${as_root[@]}" apt-get install -y -q --no-install-recommends "${need[@]}"; } >&2; then
  echo "setup: could not install; please install these packages: ${need[*]}" >&2
  exit 1
fi
register_qemu
