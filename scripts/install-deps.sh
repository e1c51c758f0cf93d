#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the program and the tests need.
# Idempotent: packages already present are not touched, and the package lists are
# refreshed only when something is missing. Runs as root, or asks sudo for apt-get alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config python3
  qt6-base-dev qt6-base-dev-tools libqt6svg6 qt6-image-formats-plugins qcoro-qt6-dev
  qt6-httpserver-dev qt6-websockets-dev
  qt6-webengine-dev qt6-webchannel-dev
  libjs-leaflet libjs-leaflet.markercluster
  qt6-translations-l10n fonts-noto-color-emoji
  libgl-dev libvulkan-dev
  libsqlite3-dev sqlite3 libssl-dev libarchive-dev libqrencode-dev libexiv2-dev
  libicu-dev nlohmann-json3-dev libboost1.81-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev libzbar-dev
  libvips-dev libvips-tools libpoppler-cpp-dev
  ffmpeg rsync poppler-utils util-linux dbus p7zip-full zlib1g-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi

echo "Installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
