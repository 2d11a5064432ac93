#!/bin/sh
# Every C and C++ source of the tree is laid out as .clang-format says. The files that are not
# are listed, and fail the check. Usage: code_follows_format.sh SOURCE_DIR
root=$1
cd "$root" || exit 1
status=0
for file in $(find driver unpack codec format l3codec pack platform tests bench \
    -path tests/fuzz/crashes -prune -o \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print |
    sort); do
    if ! clang-format --style=file --dry-run -Werror "$file" >/dev/null 2>&1; then
        echo "$file is not laid out as .clang-format says (clang-format -i $file)"
        status=1
    fi
done
exit $status
