#!/usr/bin/env bash
# Makes the release packages from the Linux and the Windows builds:
#
#   torvu-voices-<version>-linux-x86_64.tar.gz   the Linux install tree
#                                                (what `make install` puts
#                                                under a prefix), README, LICENSE
#   torvu-voices_<version>_amd64.deb             the same for Debian, under /usr,
#                                                with the LV2 bundles in /usr/lib/lv2
#   torvu-voices-<version>-windows-x64.zip       zqhost.exe, the plugin DLLs, the
#                                                Windows LV2 bundles, the font,
#                                                the SDK header and examples
#
#   make-packages.sh [LINUX_BUILD [WINDOWS_BUILD [OUT_DIR]]]
#     (defaults build/linux-release, build/windows-x64, build/packages)
#
# The version is the project's (project() in CMakeLists.txt, which the build
# writes into generated/torvu_version.h). File times are those of the last
# commit (SOURCE_DATE_EPOCH when set), owners root, entries sorted, so that
# the same trees give the same archives.
#
# DEB_MAINTAINER overrides the package's Maintainer field.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
linux_build=$(realpath "${1:-$source_dir/build/linux-release}")
windows_build=$(realpath "${2:-$source_dir/build/windows-x64}")
out=${3:-$source_dir/build/packages}
maintainer=${DEB_MAINTAINER:-The torvu-voices developers <torvu-voices@users.noreply.example>}

fail() {
  echo "make-packages: $*" >&2
  exit 1
}

header=$linux_build/generated/torvu_version.h
[ -f "$header" ] || fail "$header is missing: build $linux_build first"
version=$(sed -n 's/^#define TORVU_VERSION "\(.*\)"$/\1/p' "$header")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no version in $header"
for f in "$linux_build/bin/zqhost" "$windows_build/bin/zqhost.exe"; do
  [ -f "$f" ] || fail "$f is missing: build it first"
done

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 1767225600)
fi
export SOURCE_DATE_EPOCH
stamp_rfc2822=$(date -u -R -d "@$SOURCE_DATE_EPOCH")

mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d "${TMPDIR:-/tmp}/torvu_packages.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Files 0644, folders and programs 0755, whatever the umask and the build
# left; every time the release's.
normalize_tree() {
  local root=$1
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  find "$root" -type f \( -path '*/bin/*' -o -name '*.exe' \) -exec chmod 0755 {} +
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# Debian's way of stripping: programs and shared objects keep their dynamic
# symbols only, archives lose their debug sections.
strip_elf() {
  local root=$1 f
  while IFS= read -r -d '' f; do
    case $(file -b "$f") in
      ELF*executable* | ELF*shared\ object*)
        strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f" ;;
      current\ ar\ archive*)
        strip --strip-debug --remove-section=.comment --remove-section=.note \
          --enable-deterministic-archives "$f" ;;
    esac
  done < <(find "$root" -type f -print0)
}

# A gzip-compressed, sorted tar of DIR's contents (entries DIR/...).
make_tar_gz() {
  local parent=$1 dir=$2 archive=$3
  tar -C "$parent" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --format=gnu -cf - "$dir" | gzip -9n >"$archive.tmp"
  mv "$archive.tmp" "$archive"
}

# --- Linux tarball -------------------------------------------------------
tar_name=torvu-voices-$version-linux-x86_64
tar_root=$work/tar/$tar_name
cmake --install "$linux_build" --prefix "$tar_root" >/dev/null
mkdir -p "$tar_root/lib/lv2"
cp -r "$linux_build"/lv2-bundles/*.lv2 "$tar_root/lib/lv2/"
cp "$source_dir/README.md" "$source_dir/LICENSE" "$tar_root/"
mkdir -p "$tar_root/share/doc/torvu-voices"
cp "$source_dir"/docs/*.md "$tar_root/share/doc/torvu-voices/"
strip_elf "$tar_root"
normalize_tree "$tar_root"
make_tar_gz "$work/tar" "$tar_name" "$out/$tar_name.tar.gz"
echo "written: $out/$tar_name.tar.gz"

# --- Debian package ------------------------------------------------------
deb_root=$work/deb/root
doc=$deb_root/usr/share/doc/torvu-voices
cmake --install "$linux_build" --prefix "$deb_root/usr" >/dev/null
mkdir -p "$deb_root/usr/lib/lv2" "$doc"
cp -r "$linux_build"/lv2-bundles/*.lv2 "$deb_root/usr/lib/lv2/"
man=$deb_root/usr/share/man/man1/zqhost.1
[ -f "$man" ] || fail "the build made no zqhost.1 (help2man is missing?)"
for page in "$deb_root"/usr/share/man/man1/*.1; do
  gzip -9n "$page"
done
cp "$source_dir/README.md" "$source_dir"/docs/zqhost.md "$source_dir"/docs/sdk.md \
   "$source_dir"/docs/lv2.md "$doc/"
{
  cat <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: torvu-voices
Upstream-Contact: $maintainer

Files: *
Copyright: 2026 The torvu-voices developers
License: ISC

License: ISC
EOF
  # The license text, each line indented, blank lines as " .".
  sed -e '1,/^Copyright/d' -e '/./!s/^/./' -e 's/^/ /' "$source_dir/LICENSE" | sed '1{/^ \.$/d}'
} >"$doc/copyright"
cat >"$work/changelog" <<EOF
torvu-voices ($version) unstable; urgency=medium

  * Release $version: the oscillator and the template voice plugins, zqhost,
    the LV2 bundles and the SDK (header, host library, CMake and pkg-config
    files).

 -- $maintainer  $stamp_rfc2822
EOF
gzip -9n -c "$work/changelog" >"$doc/changelog.gz"
strip_elf "$deb_root"
normalize_tree "$deb_root"

# Depends: the shared libraries the programs and plugins load, as
# dpkg-shlibdeps finds them from the installed packages' shlibs and
# symbols files; the font the pictures are drawn with (read from its
# Debian path); and, with the Python module, the Python it was built for
# (its extension's ABI tag, cpython-3XY) and NumPy.
mkdir -p "$work/deb/debian"
printf 'Source: torvu-voices\n\nPackage: torvu-voices\nArchitecture: amd64\n' >"$work/deb/debian/control"
mapfile -t elves < <(find "$deb_root" -type f -exec sh -c \
  'case $(file -b "$1") in ELF*executable*|ELF*shared\ object*) echo "$1";; esac' _ {} \;)
shlibs=$(cd "$work/deb" && dpkg-shlibdeps -O -e"${elves[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || fail "dpkg-shlibdeps found no dependencies"
installed_size=$(du -k -s --apparent-size "$deb_root" | cut -f1)
python_depends=
module=$(find "$deb_root/usr/lib/python3" -name '_native.cpython-3*.so' 2>/dev/null | head -n 1)
if [ -n "$module" ]; then
  minor=$(basename "$module" | sed -n 's/^_native\.cpython-3\([0-9][0-9]*\)-.*/\1/p')
  [ -n "$minor" ] || fail "cannot tell the Python version of $module"
  python_depends=", python3 (>= 3.$minor~), python3 (<< 3.$((minor + 1))), python3-numpy"
fi

mkdir -p "$deb_root/DEBIAN"
cat >"$deb_root/DEBIAN/control" <<EOF
Package: torvu-voices
Version: $version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $shlibs, fonts-dejavu-core$python_depends
Section: sound
Priority: optional
Description: synthesis voice plugins, their command-line host and LV2 bundles
 Two voice plugins of the small zq_plugin C interface: an oscillator voice
 (a synced, shaped saw phase-modulating a sine carrier through two
 band-pass filters) and a template voice of sine partials.
 .
 zqhost inspects, renders (WAV, FLAC, Ogg and more, with pictures),
 validates and benchmarks such plugins. The LV2 bundles make both plugins
 playable in LV2 hosts such as Ardour or Carla.
 .
 The SDK for plugin and host authors is included: the interface header,
 the C++ host library, pkg-config and CMake files, the LV2 bridge sources
 and the examples; and the Python module torvu_voices, which renders
 into NumPy arrays.
EOF
(cd "$deb_root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$deb_root/DEBIAN/md5sums"
chmod 0644 "$deb_root/DEBIAN/control" "$deb_root/DEBIAN/md5sums"
touch -d "@$SOURCE_DATE_EPOCH" "$deb_root/DEBIAN" "$deb_root/DEBIAN"/*
deb=$out/torvu-voices_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$deb_root" "$deb.tmp" >/dev/null
mv "$deb.tmp" "$deb"
echo "written: $deb"

# --- Windows zip ---------------------------------------------------------
zip_name=torvu-voices-$version-windows-x64
zip_root=$work/zip/$zip_name
mkdir -p "$zip_root/LV2" "$zip_root/sdk/include" "$zip_root/sdk/examples" "$zip_root/docs"
cp "$windows_build/bin/zqhost.exe" "$zip_root/"
for p in torvu_osc_voice_1b torvu_test_template_1_0xfb2dc1ba; do
  [ -f "$windows_build/bin/$p.dll" ] || fail "$windows_build/bin/$p.dll is missing"
  cp "$windows_build/bin/$p.dll" "$zip_root/"
done
for b in torvu_osc_voice_1b torvu_test_template_1; do
  [ -f "$windows_build/lv2-bundles/$b.lv2/manifest.ttl" ] || fail "the Windows build has no $b.lv2"
  cp -r "$windows_build/lv2-bundles/$b.lv2" "$zip_root/LV2/"
done
# The font zqhost.exe draws its pictures with, beside it, and its license:
# as the Windows build ships them, or from Debian's fonts-dejavu-core.
font=$windows_build/bin/DejaVuSans.ttf
[ -f "$font" ] || font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
[ -f "$font" ] || fail "no DejaVuSans.ttf in $windows_build/bin or fonts-dejavu-core"
cp "$font" "$zip_root/DejaVuSans.ttf"
font_license=$(find "$windows_build/bin" -maxdepth 1 -type f -iname '*dejavu*' ! -iname '*.ttf' | sort | head -n 1)
[ -n "$font_license" ] || font_license=/usr/share/doc/fonts-dejavu-core/copyright
[ -f "$font_license" ] || fail "no license of the DejaVu fonts"
cp "$font_license" "$zip_root/DejaVuSans-LICENSE.txt"
cp "$source_dir/interface/zq_plugin.h" "$zip_root/sdk/include/"
cp -r "$source_dir/examples/sine_plugin" "$source_dir/examples/host_example" "$zip_root/sdk/examples/"
cp "$source_dir/cmake/toolchains/mingw-w64-x86_64.cmake" "$zip_root/sdk/"
cp "$source_dir/README.md" "$zip_root/"
cp "$source_dir"/docs/zqhost.md "$source_dir"/docs/lv2.md "$source_dir"/docs/sdk.md "$zip_root/docs/"
# Text files with Windows line ends would be kinder to Notepad, but the
# same bytes as the source tree keep the SDK files comparable; the license
# gets a name Windows opens.
cp "$source_dir/LICENSE" "$zip_root/LICENSE.txt"
normalize_tree "$zip_root"
(cd "$work/zip" && find "$zip_name" -type f -print | LC_ALL=C sort >"$work/zip-files")
# zip -X stores the DOS time alone (no extra fields with the files' change
# times), taken in UTC; -D leaves out folder entries.
(cd "$work/zip" && TZ=UTC zip -X -D -q -9 "$work/$zip_name.zip" -@ <"$work/zip-files")
mv "$work/$zip_name.zip" "$out/$zip_name.zip"
echo "written: $out/$zip_name.zip"
