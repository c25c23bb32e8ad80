#!/usr/bin/env bash
# check_image.sh <objdump> <kx.sys> <allow-list>: the image imports only the listed exports of
# ntoskrnl.exe, hal.dll and storport.sys, runs no static constructors and has no thread-local
# storage (a kernel image gets neither), and is a native-subsystem x64 image.
set -euo pipefail
objdump=$1 image=$2 allow=$3
dump=$("$objdump" -p -h "$image")
status=0

grep -q "Subsystem.*(NT native)" <<<"$dump" || { echo "$image: not a native-subsystem image"; status=1; }
"$objdump" -f "$image" | grep -q "architecture: i386:x86-64" || { echo "$image: not x64"; status=1; }

# Each "DLL Name:" starts a module; its imports follow as "<hint-rva> <hint> <name>" lines.
imports=$(awk '/DLL Name:/ { module = $3; next }
               module != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print module, $3 }
               /^$/ && module != "" && seen { module = "" }
               module != "" { seen = 1 }' <<<"$dump")
if [ -z "$imports" ]; then
  echo "$image: no imports found"
  status=1
fi
while read -r module name; do
  [ -z "$module" ] && continue
  if ! grep -qx "$module $name" <(grep -v '^#' "$allow"); then
    echo "$image: imports $module!$name, which is not a listed export"
    status=1
  fi
done <<<"$imports"

for section in .tls .CRT .ctors .dtors .init_array; do
  if grep -qE "^ +[0-9]+ \\$section( |$)" <<<"$dump"; then
    echo "$image: has a $section section (static constructors or thread-local storage)"
    status=1
  fi
done
if grep -qE "^Entry 9 [0-9a-f]+ [0-9a-f]*[1-9a-f][0-9a-f]* " <<<"$dump"; then
  echo "$image: has a thread-local storage directory"
  status=1
fi
[ $status -eq 0 ] && echo "$image: $(wc -l <<<"$imports") imports, all listed"
exit $status
