#!/usr/bin/env bash
# Installs the build into a fresh prefix: exactly the programs, the module, the man pages and the
# documents land there, binaries stripped (the compiler's notes too); man finds the pages; scripts/uninstall then removes
# every file and halvex's own folders again.
set -euo pipefail
build=$1
source_dir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
cp "$build/install_manifest.txt" "$tmp/manifest"

expected="bin/halvex
bin/halvex-pack
lib/halvex/L3CODECP.ACM
share/bash-completion/completions/halvex
share/bash-completion/completions/halvex-pack
share/doc/halvex/changelog.gz
share/doc/halvex/copyright
share/man/man1/halvex-pack.1.gz
share/man/man1/halvex.1.gz"
actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
if [ "$actual" != "$expected" ]; then
  echo "installed files differ:"; diff <(echo "$expected") <(echo "$actual") || true; exit 1
fi
for binary in bin/halvex bin/halvex-pack lib/halvex/L3CODECP.ACM; do
  file "$prefix/$binary" | grep -q ', stripped' || { echo "not stripped: $binary"; exit 1; }
  ! readelf -S "$prefix/$binary" | grep -qF ' .comment ' || { echo ".comment left: $binary"; exit 1; }
done
[ "$(stat -c %a "$prefix/bin/halvex")" = 755 ] || { echo "halvex is not 0755"; exit 1; }

for page in halvex halvex-pack; do
  found=$(man -M "$prefix/share/man" -w "$page")
  [ "$found" = "$prefix/share/man/man1/$page.1.gz" ] || { echo "man finds $page at '$found'"; exit 1; }
  text=$(MANWIDTH=80 man -M "$prefix/share/man" "$page" 2>&1)
  grep -q "^NAME" <<<"$text" || { echo "man $page shows no NAME section"; exit 1; }
done
for program in halvex halvex-pack; do
  bash -c "source '$prefix/share/bash-completion/completions/$program' && complete -p $program" \
    >/dev/null || { echo "no completion for $program"; exit 1; }
done
"$prefix/bin/halvex" --version | head -1 | grep -qx 'halvex [0-9.]*' || { echo "no version"; exit 1; }

"$source_dir/scripts/uninstall" "$tmp/manifest" >/dev/null
left=$(cd "$prefix" && find . -type f)
[ -z "$left" ] || { echo "left after uninstall: $left"; exit 1; }
for folder in lib/halvex share/doc/halvex; do
  [ ! -e "$prefix/$folder" ] || { echo "left after uninstall: $folder"; exit 1; }
done
