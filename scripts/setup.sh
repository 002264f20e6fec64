#!/bin/sh
# Installs every Debian package Kestrova needs to build, test and run: the
# toolchain, the libraries of the platform layer and the test peers. This is
# the only place packages are named. Safe to run again: it installs only what
# is missing. As root it installs; as another user it prints the command.
set -eu

PACKAGES="
  build-essential clang libclang-rt-14-dev cmake ninja-build pkg-config binutils
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libmicrohttpd-dev libffi-dev libtomlplusplus-dev libhwy-dev
  libjpeg62-turbo-dev libturbojpeg0-dev libpng-dev libtiff-dev libgif-dev
  libfreetype-dev libfontconfig-dev fonts-liberation2 libpugixml-dev
  libv4l-dev libasound2-dev libasound2-plugins libx11-dev libxext-dev
  ffmpeg chromium xvfb x11-utils xclip pulseaudio pulseaudio-utils python3 python3-pytest python3-gi gir1.2-gtk-3.0
  vlc-bin vlc-plugin-base
  nginx-light libnginx-mod-rtmp qtbase5-dev python3-venv python3-setuptools python3-wheel python3-pip man-db
"

missing=""
for package in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $package"
  fi
done

if [ -z "$missing" ]; then
  echo "setup: all packages are installed"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages:$missing"
  echo "setup: install them with: sudo apt-get install -y$missing"
  exit 1
fi

echo "setup: installing:$missing"
export DEBIAN_FRONTEND=noninteractive
log="${TMPDIR:-/tmp}/kestrova-setup.log"
if ! { apt-get update -qq && \
       # shellcheck disable=SC2086
       apt-get install -y -qq --no-install-recommends $missing; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "setup: installing failed; the whole log is in $log" >&2
  exit 1
fi
echo "setup: installed (log in $log)"
