#!/usr/bin/env bash
# Rewrites the entry table of README.md (between its entries markers) with
# the one build/skarp-host entries --markdown prints from the job registry.
# Run after adding, removing or changing an entry; a test fails until then.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target skarp skarp-host >/dev/null
table="$(mktemp)"
trap 'rm -f "$table" README.md.new' EXIT
build/skarp-host entries --markdown >"$table"
awk -v table="$table" '
  /^<!-- entries end -->$/ { inside = 0 }
  !inside { print }
  /^<!-- entries begin -->$/ { while ((getline row < table) > 0) print row; inside = 1 }
' README.md >README.md.new
mv README.md.new README.md
