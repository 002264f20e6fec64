#!/bin/sh
# The main job: `kestrova demo`. The host arrives with the preview display;
# until then this sets up and builds the project and says so.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
if [ -x build/default/bin/kestrova ]; then
  exec build/default/bin/kestrova demo "$@"
fi
echo "kestrova demo: not built yet. The control's core, its late binding, events"
echo "and motion detection are in place: run ./scripts/test.sh to see them tested."
