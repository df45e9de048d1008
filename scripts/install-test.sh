#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and takes it as an engine
# would: every expected file is there, nothing installed names the build or
# source directory, a DESTDIR install is the same tree, the library keeps its
# SONAME and imports, the outside project in examples/consumer builds against
# the CMake package and runs, pkg-config gives flags that build and link it,
# and all of that still works after the prefix is moved.
# Usage: scripts/install-test.sh [build dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir="$(pwd -P)"
build="$(cd "${1:-build}" && pwd -P)"
if ! command -v pkg-config >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq pkgconf >/dev/null
fi
cmake --build "$build" -j"$(nproc)" >/dev/null

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version="$(cache CMAKE_PROJECT_VERSION)"
libdir="$(cache CMAKE_INSTALL_LIBDIR)"
soname="libskarp.so.${version%%.*}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset SKARP_LIBRARY_DIR LD_LIBRARY_PATH
fail=0
problem() { echo "install-test: $*" >&2; fail=1; }

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# --- what is installed --------------------------------------------------------
expected=(bin/skarp-host share/skarp/skarp-jobs.tsv
  "$libdir/libskarp.so" "$libdir/$soname" "$libdir/libskarp.so.$version" "$libdir/libskarp_host.a"
  "$libdir/cmake/skarp/skarp-config.cmake" "$libdir/cmake/skarp/skarp-config-version.cmake"
  "$libdir/cmake/skarp/skarp-targets.cmake" "$libdir/pkgconfig/skarp.pc")
for header in include/skarp/*.h; do expected+=("$header"); done
for header in host/integration/*.h; do expected+=("include/skarp/host/${header##*/}"); done
for path in "${expected[@]}"; do [ -e "$prefix/$path" ] || problem "missing $path"; done
cmp -s "$build/skarp-jobs.tsv" "$prefix/share/skarp/skarp-jobs.tsv" || problem "the installed manifest differs from the built one"

# The kit comes without test support or demo code, and its headers compile
# from the installed tree alone.
kit_needs="$(nm -C --undefined-only "$prefix/$libdir/libskarp_host.a" 2>/dev/null)"
! grep -Eq 'png_|testing::|skarp::host::demo' <<<"$kit_needs" || problem "libskarp_host.a needs test or demo code"
# The public records ask for C++17, the kit for C++20.
includes() { for header in "$@"; do echo "#include \"${header#"$prefix/include/"}\""; done; }
includes "$prefix"/include/skarp/*.h >"$work/public_headers.cpp"
includes "$prefix"/include/skarp/*.h "$prefix"/include/skarp/host/*.h >"$work/kit_headers.cpp"
g++ -std=c++17 -fsyntax-only -I"$prefix/include" "$work/public_headers.cpp" || problem "the public headers do not compile on their own"
g++ -std=c++20 -fsyntax-only -I"$prefix/include" "$work/kit_headers.cpp" || problem "the kit's headers do not compile on their own"

# Relocatable: no installed file names the source or build directory (the
# build directory lies inside the source one in the usual set-up).
for dir in "$source_dir" "$build"; do
  leaks="$(grep -rlaF "$dir" "$prefix" || true)"
  [ -z "$leaks" ] || problem "installed files name $dir: $leaks"
done

# A DESTDIR install puts the same bytes under the staging directory.
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/skarp >/dev/null
diff -r --no-dereference "$prefix" "$work/stage/opt/skarp" >/dev/null || problem "DESTDIR install differs from the prefix install"

# The library: SONAME, and nothing imported but SLEEF and libc.
dynamic="$(readelf -d "$prefix/$libdir/$soname")"
grep -q "Library soname: \[$soname\]" <<<"$dynamic" || problem "libskarp.so has no SONAME $soname"
needed="$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | sort | tr '\n' ' ')"
[ "$needed" = "libc.so.6 libsleef.so.3 " ] || problem "libskarp.so imports: $needed"
! grep -Eq 'R(UN)?PATH' <<<"$dynamic" || problem "libskarp.so carries a library search path"

# --- taking it ----------------------------------------------------------------
# The consumer prints the library it loaded; it must be the one in $1.
consumer_loads_from() {
  local output loaded
  output="$("${@:2}")" || { problem "${*:2} failed"; echo "$output"; return; }
  loaded="$(sed -n 's/^library: //p' <<<"$output")"
  [ "$(realpath -q "$loaded")" = "$(realpath "$1/$libdir/$soname")" ] || problem "${*:2} loaded '$loaded', not the one in $1"
}
build_consumer() {
  if ! { cmake -S examples/consumer -B "$2" -DCMAKE_PREFIX_PATH="$1" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    cmake --build "$2" >/dev/null; }; then
    problem "examples/consumer does not build against $1"
  fi
}
check_host_info() {
  local info
  info="$("$1/bin/skarp-host" info)" || { problem "$1/bin/skarp-host info failed"; return; }
  grep -qxF "version: $version" <<<"$info" || problem "skarp-host info does not report version $version"
}

build_consumer "$prefix" "$work/consumer"
consumer_loads_from "$prefix" "$work/consumer/skarp-consumer"
check_host_info "$prefix"

pkg() { PKG_CONFIG_PATH="$1/$libdir/pkgconfig" pkg-config "${@:2}" skarp; }
[ "$(pkg "$prefix" --modversion)" = "$version" ] || problem "pkg-config reports version $(pkg "$prefix" --modversion)"
[ -f "$(pkg "$prefix" --variable=manifest)" ] || problem "pkg-config's manifest is not there"
# shellcheck disable=SC2046
g++ -std=c++20 -O1 examples/consumer/consumer.cpp -o "$work/consumer-pc" $(pkg "$prefix" --cflags --libs) \
  -Wl,-rpath,"$(pkg "$prefix" --variable=libdir)" || problem "examples/consumer does not build with pkg-config's flags"
consumer_loads_from "$prefix" "$work/consumer-pc"

# --- moved ----------------------------------------------------------------------
moved="$work/moved/elsewhere"
mkdir -p "$work/moved"
mv "$prefix" "$moved"
# The consumer built before the move, told at run time where the library went.
consumer_loads_from "$moved" env SKARP_LIBRARY_DIR="$moved/$libdir" "$work/consumer/skarp-consumer"
# And built afresh against the package at its new place.
build_consumer "$moved" "$work/consumer-moved"
consumer_loads_from "$moved" "$work/consumer-moved/skarp-consumer"
check_host_info "$moved"
[ -f "$(pkg "$moved" --variable=manifest)" ] || problem "pkg-config's manifest is not there after the move"

((fail == 0)) && echo "install-test: passed (skarp $version)"
exit "$fail"
