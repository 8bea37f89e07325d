#!/usr/bin/env bash
# check_library.sh LIB EXPORT...
# Fails when the plugin library exports anything but the named entry points,
# or needs any run-time library beyond the C runtime (libc and libm on Linux;
# KERNEL32 and the C runtime DLL on Windows). With TORVU_ALLOW_LOADER=1 the
# Linux dynamic loader (ld-linux, glibc's own, which a library with
# thread-local C++ runtime data names) is accepted too.
set -u
lib=$1; shift
want=$(printf '%s\n' "$@" | sort)
status=0

case "$(head -c 2 "$lib" | od -An -c | tr -d ' ')" in
  MZ)
    dump=$(x86_64-w64-mingw32-objdump -p "$lib") || { echo "objdump failed on $lib"; exit 1; }
    # Names listed in the export table: lines after "[Ordinal/Name Pointer] Table".
    exports=$(printf '%s\n' "$dump" | awk '/\[Ordinal\/Name Pointer\] Table/{f=1;next} f&&/^[ \t]*\[/{print $NF;next} f&&!/^[ \t]*\[/{f=0}' | sort)
    needed=$(printf '%s\n' "$dump" | awk '/DLL Name:/{print $3}' | sort -u)
    allowed='^(KERNEL32\.dll|msvcrt\.dll|ucrtbase\.dll|api-ms-win-crt-[a-z0-9-]+\.dll)$'
    ;;
  *)
    exports=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWiu]$/ {print $3}' | sort)
    needed=$(readelf -d "$lib" | awk '/\(NEEDED\)/{gsub(/[\[\]]/,"",$5); print $5}' | sort -u)
    allowed='^(libc\.so\.6|libm\.so\.6)$'
    if [ "${TORVU_ALLOW_LOADER:-0}" = 1 ]; then
      allowed='^(libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2)$'
    fi
    ;;
esac

if [ "$exports" != "$want" ]; then
  echo "FAIL exports of $lib:"; printf '  %s\n' $exports
  echo "expected:"; printf '  %s\n' $want
  status=1
else
  echo "ok   exports: $(echo $exports)"
fi

bad=$(printf '%s\n' "$needed" | grep -v -E "$allowed" | grep -v '^$')
if [ -n "$bad" ]; then
  echo "FAIL $lib needs libraries beyond the C runtime:"; printf '  %s\n' $bad
  status=1
else
  echo "ok   needs: $(echo $needed)"
fi
exit $status
