#!/bin/sh
# The folders include downwards only: driver -> unpack -> codec -> platform/acm -> platform/win32,
# the codec drivers (platform/codecs, l3codec) -> platform/acm, shared (what both programs do)
# below driver and pack and above the platform, and format below them all. Every
# #include of a lower folder's file that names a header of a folder above it is listed, and
# fails the check. Usage: includes_point_down.sh SOURCE_DIR
root=$1
status=0

# lower_folder upper_folder...: the lower folder's files include no header of the upper ones.
check() {
    lower=$1
    shift
    for upper in "$@"; do
        for header in "$root/$upper"/*.h; do
            [ -e "$header" ] || continue
            name=$(basename "$header" | sed 's/\./\\./g')
            for file in "$root/$lower"/*.h "$root/$lower"/*.cpp; do
                [ -e "$file" ] || continue
                if grep -q "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]$name[\">]" "$file"; then
                    echo "$lower/$(basename "$file") includes $upper/$(basename "$header")"
                    status=1
                fi
            done
        done
    done
}

check unpack driver
check codec driver unpack
check shared driver unpack codec pack
for platform in platform/acm platform/codecs platform/win32 l3codec; do
    check $platform driver unpack codec pack shared
done
check platform/acm platform/codecs l3codec
check platform/win32 platform/acm platform/codecs l3codec
check format driver unpack codec pack shared platform/acm platform/codecs platform/win32 l3codec
exit $status
