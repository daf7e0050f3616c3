#!/usr/bin/env bash
# scripts/check-macos fails on the faults a macOS build would reject: each case is a copy of a real .mm file
# with one line broken, checked in the original's place, and must fail with the compiler's own words for it.
#   check_catches_breakage_test.sh SOURCE_DIR MACOS_BUILD_DIR   (a tree configured by macos.configure)
set -uo pipefail
source "$(dirname "$0")/../support/script_lib.sh"
source_dir=$1
build_dir=$2

tray=host/desktop/tray_item_macos.mm
login=host/platform/login_item_macos.mm
# name | file | sed expression that breaks one line | what clang must say
cases=(
  "wrong_selector|$tray|s/\[menu_ removeAllItems\]/[menu_ removeAllMenuItems]/|declares the selector 'removeAllMenuItems'"
  "release_under_arc|$tray|s/^\( *\[menu_ addItem:item\];\)/\1 [item release];/|ARC forbids explicit message send of 'release'"
  "qstring_as_nsstring|$tray|s/item.title = nsText(action->text());/item.title = action->text();/|no viable conversion from 'QString' to 'NSString \*'"
  "unbridged_cast|$tray|s/item.target = target_;/item.target = target_; const void *raw = (const void *)target_; (void)raw;/|requires a bridged cast"
  "missing_import|$login|/ServiceManagement\/ServiceManagement.h/d|undeclared identifier 'SMAppService'"
)

files=()
for entry in "${cases[@]}"; do
  IFS='|' read -r name file expression _ <<<"$entry"
  sed "$expression" "$source_dir/$file" >"$work/$name.mm"
  cmp -s "$source_dir/$file" "$work/$name.mm" && fail "$name: the breakage no longer applies to $file"
  files+=(--file "$source_dir/$file=$work/$name.mm")
done

"$source_dir/scripts/check-macos" --build "$build_dir" --no-configure "${files[@]}" >"$work/check.log" 2>&1
status=$?
[ "$status" = 1 ] || fail "check-macos exited $status, not 1, on ${#cases[@]} broken copies"
grep -q "^check-macos: ${#cases[@]} Objective-C++ files type-checked, ${#cases[@]} failed$" "$work/check.log" ||
  fail "not every broken copy failed"
for entry in "${cases[@]}"; do
  IFS='|' read -r name _ _ expected <<<"$entry"
  grep -q "$name.mm:[0-9]*:[0-9]*: error: .*$expected" "$work/check.log" || fail "$name: no error saying \"$expected\""
done
echo "check-macos rejected each of ${#cases[@]} broken copies for its own fault"
