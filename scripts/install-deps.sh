#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need;
# does nothing when they are all present.
set -euo pipefail
packages=(cmake g++ make binutils pkg-config libsleef-dev libgtest-dev libgmock-dev libbenchmark-dev libxxhash-dev libpng-dev
  libglm-dev
  # The renderer: OpenGL through EGL, headless on Mesa's software rasteriser.
  libegl-dev libegl-mesa0 libgl1-mesa-dri libepoxy-dev
  # The mesh importer (glTF through tinygltf, other formats through assimp)
  # and the real models its tests read, with gltfpack for their quantised
  # and simplified forms.
  libtinygltf-dev libassimp-dev gltfpack assimp-testmodels glmark2-data)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
