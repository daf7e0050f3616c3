#!/usr/bin/env bash
# The engine stands on its own: nothing in bridge/ reaches into the interface (ui/) or the host, and nothing
# in it needs Qt Gui, Qt Qml or Qt Quick, so the headless commands never load them. Within the engine each
# folder uses only the folders below it: what talks to the server or follows the network knows nothing of
# the runtime that drives it.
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
# Each folder of the engine and the folders of bridge/ it may include; the runtime may include them all.
allowed_folders=(
  "core:"
  "models:core"
  "settings:core"
  "network:core"
  "server:core models settings"
  "printing:core models network"
  "outbox:core models settings server"
  "host_link:core models settings runtime"
  "runtime:core models settings network server printing outbox host_link"
)
known=" "
for entry in "${allowed_folders[@]}"; do known+="${entry%%:*} "; done
for folder in */; do
  folder=${folder%/}
  [[ "$known" == *" $folder "* ]] || { echo "FAIL: bridge/$folder/ is not in the layering table"; failed=1; }
done
for entry in "${allowed_folders[@]}"; do
  folder=${entry%%:*} allowed=" ${entry#*:} $folder "
  [ -d "$folder" ] || { echo "FAIL: the layering table names bridge/$folder/, which is gone"; failed=1; continue; }
  while IFS=: read -r file line used; do
    if [[ "$allowed" != *" $used "* ]]; then
      echo "FAIL: bridge/$file:$line includes bridge/$used/, which bridge/$folder/ may not use"
      failed=1
    fi
  done < <(grep -rnoE '^\s*#\s*include\s*"bridge/[a-z_]+/' "$folder" | sed -E 's#^([^:]+):([0-9]+):.*"bridge/([a-z_]+)/$#\1:\2:\3#')
done

[ "$failed" = 0 ] && echo "bridge/ needs neither the interface, the host nor a Qt GUI library, and each folder uses only those it may"
exit "$failed"
