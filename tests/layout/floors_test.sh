#!/usr/bin/env bash
# The floor check itself: it refuses a tree with an upward include, a pair of
# folders of one floor that include each other, an include of the composition
# root and a folder without a floor; then it must pass on src/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=${1:?usage: floors_test.sh SRC_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

expect_refusal() {  # name, file, include, expected message part
  local tree="$tmp/$1"
  mkdir -p "$tree/util" "$tree/core" "$tree/$(dirname "$2")"
  printf '#include "%s"\n' "$3" >"$tree/$2"
  if out=$("$here/floors.sh" "$tree"); then
    echo "FAIL $1: accepted"; exit 1
  fi
  grep -qF "$4" <<<"$out" || { echo "FAIL $1: $out"; exit 1; }
  echo "ok   $1"
}
expect_refusal upward  core/settings.h    "audio/recorder.h"  "floor 1 (core) looks up to floor 2 (audio)"
expect_refusal sibling input/keys.cpp     "services/auth.h"   "input and services stand on one floor"
expect_refusal root    shell/gtk/tray.cpp "app/setup.h"       "nothing includes the composition root"
expect_refusal unknown misc/thing.cpp     "util/utf8.h"       "src/misc has no floor"

"$here/floors.sh" "$src"
