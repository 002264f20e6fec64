#!/bin/sh
# The main job: sets up and builds Kestrova, then runs `kestrova demo`, which
# previews the first capture device (a camera if there is one, else the
# built-in test pattern) with the date-time stamp, motion and changed-region
# detection, prints the events, copies a still to the clipboard, records a
# short AVI file, takes a screenshot and the stills, and says where
# everything went. With an X display the preview is a real window; without
# one it runs headless. Arguments go to `kestrova demo` (--out DIR,
# --seconds N, --headless, --window [WxH], ...; `kestrova --help` lists
# them).
#
# The setup and the build happen in the tree this script is in; the demo
# runs in the folder the script was started from, so that a relative --out
# (and the default, kestrova-demo/) is there.
set -eu
repo="$(cd "$(dirname "$0")/.." && pwd)"
(
  cd "$repo"
  sh scripts/setup.sh
  cmake --preset default >/dev/null
  cmake --build --preset default --target kestrova Kestrova
)
exec "$repo/build/default/bin/kestrova" demo "$@"
