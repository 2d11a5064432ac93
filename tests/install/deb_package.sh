#!/usr/bin/env bash
# Builds the Debian package from the build with CPack and checks it: its files, its dependencies
# (found by dpkg-shlibdeps), nothing from lintian (no error, warning or information: hardening,
# maintainer scripts and stripping included), and the programs run from the package's
# contents unpacked into a temporary root: halvex-pack packs a WAV, halvex restores it.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" -G DEB >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; exit 1; }
deb=$(ls "$tmp"/out/halvex_*.deb)

expected="./usr/bin/halvex
./usr/bin/halvex-pack
./usr/lib/halvex/L3CODECP.ACM
./usr/share/bash-completion/completions/halvex
./usr/share/bash-completion/completions/halvex-pack
./usr/share/doc/halvex/changelog.gz
./usr/share/doc/halvex/copyright
./usr/share/man/man1/halvex-pack.1.gz
./usr/share/man/man1/halvex.1.gz"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "package files differ:"; diff <(echo "$expected") <(echo "$actual") || true; exit 1
fi
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libmpg123-0 libmp3lame0 libgsm1; do
  grep -q "\b$library\b" <<<"$depends" || { echo "Depends lacks $library: $depends"; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Version)" = "$("$build/halvex" --version | head -1 | cut -d' ' -f2)" ] ||
  { echo "package version differs from the program's"; exit 1; }

lintian --info --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>/dev/null || true
if grep -q '^[EWI]:' "$tmp/lintian.log"; then
  cat "$tmp/lintian.log"; exit 1
fi

root=$tmp/root
dpkg-deb -x "$deb" "$root"
mkdir "$tmp/work"
cd "$tmp/work"
sox -n -r 22050 -c 1 -e ima-adpcm memo.wav synth 0.5 sine 330 vol 0.5
size=$(stat -c %s memo.wav)
"$root/usr/bin/halvex-pack" -q memo.wav
rm memo.wav
"$root/usr/bin/halvex" >"$tmp/run.log" || { cat "$tmp/run.log"; exit 1; }
[ ! -e memo.mp3 ] || { echo "source not deleted"; exit 1; }
[ "$(stat -c %s memo.wav)" = "$size" ] || { echo "restored size differs"; exit 1; }
