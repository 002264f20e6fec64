#!/bin/sh
# The main job: sets up and builds Kestrova, then runs `kestrova demo`, which
# previews the first capture device (a camera if there is one, else the
# built-in test pattern) with the date-time stamp, motion and changed-region
# detection, prints the events, records a short AVI file, takes a screenshot
# and says where everything went. With an X display the preview is a real
# window; without one it runs headless. Arguments go to `kestrova demo`
# (--out DIR, --seconds N, --headless, --x11).
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target kestrova Kestrova
exec build/default/bin/kestrova demo "$@"
