#!/usr/bin/env bash
# Installs the build into a fresh prefix, packs a WAV with the installed halvex-pack and restores
# it with the installed halvex, run from a folder that holds no module: the module must come from
# PREFIX/lib/halvex.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
[ -f "$tmp/prefix/lib/halvex/L3CODECP.ACM" ] || { echo "module not installed"; exit 1; }
mkdir "$tmp/work"
cd "$tmp/work"
sox -n -r 44100 -c 2 -b 16 -t wavpcm song.wav synth 0.5 sine 440 vol 0.5
cp song.wav "$tmp/original.wav"
"$tmp/prefix/bin/halvex-pack" -q song.wav
rm song.wav
out=$("$tmp/prefix/bin/halvex")
echo "$out"
[ ! -e song.mp3 ] || { echo "source not deleted"; exit 1; }
[ "$(stat -c %s song.wav)" = "$(stat -c %s "$tmp/original.wav")" ] || { echo "size differs"; exit 1; }
cmp -n 44 song.wav "$tmp/original.wav" || { echo "header differs"; exit 1; }
# The scripting options from the installed program: a named file restored to standard output
# (the source kept), then quietly with a report; a missing one fails the strict run with 3.
"$tmp/prefix/bin/halvex-pack" -q --rm song.wav
"$tmp/prefix/bin/halvex" -c song.mp3 >"$tmp/stdout.wav"
[ -e song.mp3 ] || { echo "-c deleted the source"; exit 1; }
[ "$(stat -c %s "$tmp/stdout.wav")" = "$(stat -c %s "$tmp/original.wav")" ] || { echo "-c size differs"; exit 1; }
status=0
"$tmp/prefix/bin/halvex" -q --strict --report="$tmp/report.json" song.mp3 gone.mp3 2>"$tmp/err" || status=$?
[ "$status" = 3 ] || { echo "--strict exit status $status"; exit 1; }
[ "$(cat "$tmp/err")" = "halvex: gone.mp3: No such file or directory." ] || { cat "$tmp/err"; exit 1; }
grep -q '"source":"song.mp3","destination":"song.wav".*"status":"restored"' "$tmp/report.json" ||
  { cat "$tmp/report.json"; exit 1; }
cmp song.wav "$tmp/stdout.wav" || { echo "-c and a restore differ"; exit 1; }
