#!/usr/bin/env bash
# Bash completion of both programs: options, the file an option with '=' takes, and the operands
# each program reads (folders and .mp3 files for halvex; .wav files, or .mp3 with --info, for
# halvex-pack), names with spaces whole.
set -euo pipefail
source_dir=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
mkdir 'a folder'
touch 'one song.mp3' two.MP3 take.wav notes.txt
source "$source_dir/packaging/bash-completion/halvex"
source "$source_dir/packaging/bash-completion/halvex-pack"
status=0
# expect FUNCTION EXPECTED WORD...: completes the last WORD.
expect() {
  local function=$1 expected=$2
  shift 2
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  "$function" || true
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd '|')
  if [ "$got" != "$expected" ]; then
    echo "$*: expected '$expected', got '$got'"
    status=1
  fi
}
expect _halvex '--no-clobber|--no-recursion' halvex --no
expect _halvex '--report=' halvex -q --rep
expect _halvex '--quiet' halvex --qu
expect _halvex 'a folder|one song.mp3|two.MP3' halvex -q ''
expect _halvex 'notes.txt' halvex --files-from = no
expect _halvex 'take.wav|two.MP3' halvex --report = t
expect _halvex_pack '--recursive|--rm' halvex-pack --r
expect _halvex_pack 'a folder|take.wav' halvex-pack -r ''
expect _halvex_pack 'a folder|one song.mp3|two.MP3' halvex-pack --info ''
expect _halvex_pack '112|128|160|192' halvex-pack -b 1
[ "$(complete -p halvex)" = "complete -F _halvex halvex" ] || { echo "halvex: no completion"; status=1; }
exit $status
