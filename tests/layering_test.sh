#!/usr/bin/env bash
# The engine stands on its own: nothing in bridge/ reaches into the interface (ui/) or the host, and nothing
# in it needs Qt Gui, Qt Qml or Qt Quick, so the headless commands never load them.
#   layering_test.sh SOURCE_DIR
set -uo pipefail
cd "$1/bridge" || exit 1

failed=0
if grep -rnE '^\s*#\s*include\s*["<](ui|host)/' .; then
  echo "FAIL: the engine includes the interface or the host (above)"
  failed=1
fi
if grep -rnE '^\s*#\s*include\s*<(QtGui|QtQml|QtQuick|QtQuickControls2|QtWidgets)/|^\s*#\s*include\s*<Q(Gui|Qml|Quick|Font|Image|Icon|Pixmap|Painter|Color|Screen|Window|Application|Widget)' .; then
  echo "FAIL: the engine includes Qt Gui, Qt Qml, Qt Quick or Qt Widgets (above)"
  failed=1
fi
if find . -name '*.qml' | grep .; then
  echo "FAIL: QML files in the engine's folder (above); the interface lives in ui/"
  failed=1
fi
if grep -nE 'Qt6::(Gui|Qml|Quick|QuickControls2|Widgets)' CMakeLists.txt; then
  echo "FAIL: the engine links a Qt GUI library (above)"
  failed=1
fi
[ "$failed" = 0 ] && echo "bridge/ needs neither the interface, the host nor a Qt GUI library"
exit "$failed"
