#!/bin/sh
# The programs of a build carry none of the testing switches: no symbol of the test-only
# platform library is in halvex or halvex-pack. Usage: no_test_hooks.sh BUILD_DIR
set -u
build=$1
hooks='win32_fail_|win32_refuse_unnamed|win32_read_ahead|win32_testing|faults_of_tests'
status=0
for program in halvex halvex-pack; do
  symbols=$(nm "$build/$program") || { echo "nm cannot read $build/$program"; exit 1; }
  # A stripped program would pass for want of symbols.
  if ! printf '%s\n' "$symbols" | grep -q ' T main$'; then
    echo "$program: no symbol table to look in"
    status=1
  fi
  found=$(printf '%s\n' "$symbols" | grep -E "$hooks")
  if [ -n "$found" ]; then
    echo "$program carries testing switches:"
    printf '%s\n' "$found"
    status=1
  fi
done
exit $status
