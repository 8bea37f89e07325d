#!/usr/bin/env bash
# Builds the libraries that the Windows zqhost.exe renders and draws with
# (libsndfile with FLAC, Ogg/Vorbis, Opus and MP3; FFTW in single precision;
# Cairo with pixman, FreeType and libpng) as static mingw-w64 libraries, from
# Debian's source packages pinned in scripts/windows-deps.pins. zlib comes
# from Debian's libz-mingw-w64-dev.
#
# The sources and the finished prefix are cached outside the work tree, in
#   ${TORVU_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/torvu-voices/windows-deps}
# as <key>/prefix, the key being a hash of the pins, this script and the
# compilers. A prefix is built in a temporary folder and renamed into place
# when it is whole, so that a prefix that exists is complete; a second run
# with the same key only prints it.
#
# Standard output: the prefix, as its last line. Standard error: one line a
# package with its time; on a failure the package's name and the end of its
# log.
set -euo pipefail

script=$(readlink -f "${BASH_SOURCE[0]}")
here=$(dirname "$script")
pins=$here/windows-deps.pins
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
jobs=$(nproc)

say() { printf '%s\n' "$*" >&2; }
die() { say "build-windows-deps: $*"; exit 1; }

for tool in "$cc" "$cxx" "$host-ar" "$host-ranlib" cmake ninja make pkg-config \
            dpkg-source apt-get sha256sum flock; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done
[ -f /usr/$host/lib/libz.a ] ||
  die "zlib for mingw-w64 is missing (libz-mingw-w64-dev; scripts/install-deps.sh installs it)"
[ -f /usr/share/keyrings/debian-archive-keyring.gpg ] ||
  die "Debian's archive keyring is missing (debian-archive-keyring)"

# Everything that changes what lands in the prefix goes into its key.
key=$( {
  cat "$pins" "$script"
  "$cc" --version; "$cxx" --version
  dpkg-query -W -f '${Package} ${Version}\n' mingw-w64-x86-64-dev libz-mingw-w64-dev \
    binutils-mingw-w64-x86-64 2>/dev/null || true
} | sha256sum | cut -c1-16)

cache=${TORVU_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/torvu-voices/windows-deps}
root=$cache/$key
prefix=$root/prefix
if [ -d "$prefix" ]; then
  printf '%s\n' "$prefix"
  exit 0
fi
mkdir -p "$root"
# One build a key at a time; whoever waited finds the prefix done.
exec 9>"$root/.lock"
flock 9
if [ -d "$prefix" ]; then
  printf '%s\n' "$prefix"
  exit 0
fi

# --- the pins -------------------------------------------------------------
suite=
packages=()
declare -A version dsc_sha256 flags
while read -r name ver sha extra; do
  case $name in
    ''|'#'*) continue ;;
    recipe) ;;
    suite) suite=$ver ;;
    *)
      [ -n "$sha" ] || die "$pins: no .dsc checksum for $name"
      packages+=("$name"); version[$name]=$ver; dsc_sha256[$name]=$sha; flags[$name]=$extra ;;
  esac
done <"$pins"
[ -n "$suite" ] || die "$pins names no suite"

dsc_of() { printf '%s_%s.dsc' "$1" "${version[$1]#*:}"; }

# --- fetching and checking the sources ------------------------------------
# Downloaded files are shared by every key: each is checked against its
# pinned .dsc whenever it is used.
sources=$cache/sources
apt_dir=$cache/apt
mkdir -p "$sources"

# Lists the files of a .dsc as "sha256 size name".
dsc_files() {
  awk '/^Checksums-Sha256:/ { s = 1; next } /^[^ ]/ { s = 0 } s && NF == 3 { print $1, $2, $3 }' "$1"
}

# checked <package>: the .dsc has the pinned checksum and every file it
# names that the build uses is there with its size and checksum. Upstream
# signatures (.asc) are not used; an orig-only package needs no Debian diff.
checked() {
  local p=$1 dsc sum size file
  dsc=$sources/$(dsc_of "$p")
  [ -f "$dsc" ] || return 1
  [ "$(sha256sum <"$dsc" | cut -d' ' -f1)" = "${dsc_sha256[$p]}" ] || return 1
  while read -r sum size file; do
    case $file in
      *.asc) continue ;;
      *.diff.gz|*.debian.tar.*) [ "${flags[$p]}" = orig-only ] && continue ;;
    esac
    [ -f "$sources/$file" ] || return 1
    [ "$(stat -c %s "$sources/$file")" = "$size" ] || return 1
    [ "$(sha256sum <"$sources/$file" | cut -d' ' -f1)" = "$sum" ] || return 1
  done < <(dsc_files "$dsc")
}

fetch() {
  local need=() p started=$SECONDS
  for p in "${packages[@]}"; do
    checked "$p" || need+=("$p=${version[$p]}")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  cat >"$apt_dir/parts/src.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  # A private apt folder: the system's lists and caches are not touched.
  local apt=(apt-get -q -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/parts"
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
             -o APT::Sandbox::User=root)
  local log=$root/fetch.log
  "${apt[@]}" update >"$log" 2>&1 || { tail -n 20 "$log" >&2; die "apt-get update failed (log: $log)"; }
  # apt checks each file against the signed index. It fails the whole call
  # when a file is missing from the mirror, even one the build does not use
  # (an upstream signature), so what counts is the check below.
  (cd "$sources" && "${apt[@]}" source --download-only "${need[@]}") >>"$log" 2>&1 || true
  for p in "${need[@]}"; do
    p=${p%%=*}
    checked "$p" || { tail -n 20 "$log" >&2; die "$p: the source package is missing or does not match its pin (log: $log)"; }
  done
  say "sources: fetched ${#need[@]} packages ($((SECONDS - started)) s)"
}

fetch

# --- the build --------------------------------------------------------------
# Leftovers of an interrupted build (the lock is ours).
rm -rf "$root"/stage.* "$root/work"
stage=$root/stage.$$
work=$root/work
logs=$root/logs
mkdir -p "$stage/lib/pkgconfig" "$stage/include" "$work/bin" "$logs"

unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS LIBS MAKEFLAGS MFLAGS MAKELEVEL CMAKE_GENERATOR \
      CMAKE_BUILD_PARALLEL_LEVEL DESTDIR
export PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig:/usr/$host/lib/pkgconfig
export PKG_CONFIG_PATH=
# pkg-config for the target: static link lines, only the stage and mingw's
# own folder (no build machine .pc files).
cat >"$work/bin/$host-pkg-config" <<'EOF'
#!/bin/sh
exec pkg-config --static "$@"
EOF
chmod +x "$work/bin/$host-pkg-config"
export PATH=$work/bin:$PATH
pkgconf=$work/bin/$host-pkg-config

cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH $stage /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

# cmake_lib <extra -D options>: configures, builds and installs the package
# in the current folder with CMake and Ninja.
cmake_lib() {
  cmake -S . -B _build -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$stage" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DPKG_CONFIG_EXECUTABLE="$pkgconf" "$@"
  cmake --build _build -j "$jobs"
  cmake --install _build
}

# configure_lib <options>: the package's own configure script, static only.
configure_lib() {
  ./configure --host=$host --build="$(gcc -dumpmachine)" --prefix="$stage" \
    --enable-static --disable-shared --disable-dependency-tracking \
    CC="$cc" CXX="$cxx" CFLAGS="${lib_cflags:--O2}" PKG_CONFIG="$pkgconf" "$@"
}

# One function a package, run in its unpacked source folder. Each builds
# the library alone: no programs, examples, tests, documentation or
# manual pages.
build_libogg() { cmake_lib -DINSTALL_DOCS=OFF; }

build_libvorbis() { cmake_lib; }

build_opus() {
  # Its release tarball lacks files its CMake build includes: configure.
  configure_lib --disable-doc --disable-extra-programs
  make -j "$jobs" libopus.la
  make install-libLTLIBRARIES install-pkgincludeHEADERS install-pkgconfigDATA
}

build_flac() {
  # libsndfile reads and writes native FLAC; Ogg FLAC, libFLAC++ and the
  # fortify/stack-protector wrappers (which need libssp here) are left out.
  cmake_lib -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF \
    -DINSTALL_MANPAGES=OFF -DWITH_OGG=OFF -DWITH_STACK_PROTECTOR=OFF -DWITH_FORTIFY_SOURCE=OFF
}

build_mpg123() {
  # The decoder library only: no output modules (libout123), no resampler
  # library (libsyn123), no player.
  configure_lib --with-cpu=x86-64 --disable-modules --disable-network --with-audio=dummy \
    --with-default-audio=dummy
  make -j "$jobs" src/libmpg123/libmpg123.la
  install -m 644 src/libmpg123/.libs/libmpg123.a "$stage/lib/"
  install -m 644 src/libmpg123/mpg123.h src/libmpg123/fmt123.h "$stage/include/"
  install -m 644 libmpg123.pc "$stage/lib/pkgconfig/"
}

build_lame() {
  # The encoder library only: libsndfile decodes MP3 with mpg123.
  configure_lib --disable-frontend --disable-decoder --disable-analyzer-hooks --disable-gtktest
  make -j "$jobs" -C libmp3lame
  install -m 644 libmp3lame/.libs/libmp3lame.a "$stage/lib/"
  install -d "$stage/include/lame"
  install -m 644 include/lame.h "$stage/include/lame/"
}

build_libsndfile() {
  cmake_lib -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_REGTEST=OFF -DENABLE_CPACK=OFF \
    -DINSTALL_MANPAGES=OFF -DENABLE_EXTERNAL_LIBS=ON -DENABLE_MPEG=ON
  # libsndfile quietly leaves out codecs it does not find.
  grep -q '^#define HAVE_EXTERNAL_XIPH_LIBS 1' _build/src/config.h ||
    { echo "FLAC, Ogg, Vorbis or Opus was not found"; return 1; }
  grep -q '^#define HAVE_MPEG 1' _build/src/config.h ||
    { echo "mpg123 or lame was not found"; return 1; }
}

build_fftw3() {
  # Single precision with SSE2 (the x86-64 baseline), no threads, OpenMP
  # or Fortran interface. Aligned memory comes from FFTW's own allocator, as
  # in its Windows builds (its CMake build has no check that finds one).
  cmake_lib -DCMAKE_C_FLAGS=-DWITH_OUR_MALLOC -DENABLE_FLOAT=ON -DENABLE_SSE2=ON -DENABLE_THREADS=OFF -DENABLE_OPENMP=OFF \
    -DDISABLE_FORTRAN=ON -DBUILD_TESTS=OFF
}

build_libpng1.6() {
  cmake_lib -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
    -DZLIB_LIBRARY=/usr/$host/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$host/include
}

build_freetype() {
  # Fonts are read from plain TrueType/OpenType files: no compressed fonts,
  # PNG glyphs or HarfBuzz hinting.
  cmake_lib -DFT_DISABLE_ZLIB=ON -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON \
    -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
}

build_pixman() {
  configure_lib --disable-gtk --disable-libpng --disable-openmp
  make -j "$jobs" -C pixman
  make -C pixman install
  make install-pkgconfigDATA
}

build_cairo() {
  # Image, PNG, FreeType (fonts from a file, no fontconfig) and the win32
  # surface; no X11, GL, PDF/PS/SVG, scripting or GObject. Built static,
  # its mutexes are set up on first use instead of in a DllMain.
  # Debian's patches touch configure.ac and Makefile.am (maintainer mode,
  # the perf tools, the shared library's export list), none of which the
  # static library needs: the shipped configure and Makefile.in are used as
  # they are, and the patched inputs are dated back to before them so that
  # make does not run automake.
  sed -n 's|^+++ b/||p' $(sed "s|^|debian/patches/|" debian/patches/series) |
    cut -f1 | grep -E '(configure\.ac.*|\.am|\.m4|Makefile\.sources)$' | xargs touch -d '@1500000000'
  lib_cflags="-O2 -DCAIRO_WIN32_STATIC_BUILD=1" configure_lib \
    --enable-png --enable-ft --enable-win32 --enable-win32-font --disable-fc \
    --disable-xlib --disable-xlib-xrender --disable-xcb --disable-xlib-xcb --disable-xcb-shm \
    --disable-qt --disable-quartz --disable-quartz-font --disable-quartz-image --disable-os2 \
    --disable-beos --disable-drm --disable-gallium --disable-gl --disable-glesv2 \
    --disable-glesv3 --disable-cogl --disable-directfb --disable-vg --disable-egl --disable-glx \
    --disable-wgl --disable-script --disable-ps --disable-pdf --disable-svg \
    --disable-test-surfaces --disable-tee --disable-xml --disable-gobject --disable-trace \
    --disable-interpreter --disable-symbol-lookup --disable-valgrind --disable-gtk-doc \
    --disable-full-testing
  make -j "$jobs" -C src
  make -C src install
}

# In dependency order: libsndfile with its codecs and FFTW first.
order=(libogg libvorbis opus flac mpg123 lame libsndfile fftw3 libpng1.6 freetype pixman cairo)
for p in "${packages[@]}"; do
  [[ " ${order[*]} " == *" $p "* ]] || die "$pins pins $p, which this script does not build"
done

total_started=$SECONDS
for p in "${order[@]}"; do
  [ -n "${version[$p]:-}" ] || die "$pins has no pin for $p"
  started=$SECONDS
  log=$logs/$p.log
  dir=$work/$p
  skip=()
  [ "${flags[$p]}" = orig-only ] && skip=(--skip-debianization)
  # dpkg-source applies Debian's patches. The files were checked above
  # against the pinned .dsc, so its own checks (which also want the unused
  # signatures) are skipped.
  set +e
  (
    set -e
    dpkg-source --no-check "${skip[@]}" -x "$sources/$(dsc_of "$p")" "$dir"
    cd "$dir"
    "build_$p"
  ) >"$log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    tail -n 40 "$log" >&2
    die "$p ${version[$p]} failed to build (log: $log)"
  fi
  rm -rf "$dir"
  say "$p ${version[$p]}: $((SECONDS - started)) s"
done

# Only the static libraries, headers and pkg-config/CMake files stay; the
# paths in the text files are moved from the stage to the prefix.
rm -rf "$stage/bin" "$stage/share/doc" "$stage/share/man" "$stage/share/aclocal"
find "$stage" -name '*.la' -delete
find "$stage" -name '*.dll*' -delete
grep -rlIF "$stage" "$stage" | while read -r f; do
  sed -i "s|$stage|$prefix|g" "$f"
done
mv -T "$stage" "$prefix"
rm -rf "$work"
say "windows libraries: built in $((SECONDS - total_started)) s into $prefix"
printf '%s\n' "$prefix"
