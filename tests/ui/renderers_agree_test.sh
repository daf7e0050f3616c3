#!/usr/bin/env bash
# Each screen rendered by the software scene graph (the default) and by the GPU one (OpenGL, here through
# Mesa) must look the same: a change that one renderer cannot draw fails here. Run under with_display.sh, as the
# offscreen platform has only the software path.
# Usage: renderers_agree_test.sh SCREENSHOT_TOOL
set -euo pipefail
tool=$1
work=$(mktemp -d -t quillbeam-renderers.XXXXXX)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0
QT_QUICK_BACKEND=software "$tool" --checks "$work/software" >/dev/null
# "rhi" asks for Qt Quick's default GPU path explicitly, overriding the application's software default.
QSG_INFO=1 QT_QUICK_BACKEND=rhi QSG_RHI_BACKEND=opengl "$tool" --checks "$work/gpu" >/dev/null 2>"$work/gpu.log"
grep -qi "opengl" "$work/gpu.log" || { cat "$work/gpu.log" >&2; echo "the GPU render did not use OpenGL" >&2; exit 1; }
"$tool" --compare "$work/software" "$work/gpu"
