#!/usr/bin/env bash
# Keeps the floor plan of src/ true: a folder includes only from its own
# floor or the floors below, no two folders of one floor include each other,
# and nothing includes the composition root (app/).
#
# usage: floors.sh SRC_DIR
set -euo pipefail
src=${1:?usage: floors.sh SRC_DIR}

declare -A floor=(
  [util]=0
  [core]=1
  [audio]=2 [platform]=2
  [dictation]=3 [input]=3 [services]=3 [hud]=3
  [shell]=4
  [app]=5
)

faults=0
fault() { echo "floors: $*"; faults=$((faults + 1)); }

# Every top folder of src/ must have a floor.
for dir in "$src"/*/; do
  name=$(basename "$dir")
  [[ -n ${floor[$name]+x} ]] || fault "src/$name has no floor"
done

while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  target=${rest#*\"}
  target=${target%%\"*}
  rel=${file#"$src"/}
  from=${rel%%/*}
  to=${target%%/*}
  # Same-folder includes, generated headers and plain names are not arrows.
  [[ $target == */* ]] || continue
  [[ -n ${floor[$to]+x} ]] || continue
  [[ $from == "$to" ]] && continue
  [[ -n ${floor[$from]+x} ]] || continue
  if [[ $to == app ]]; then
    fault "$rel includes $target: nothing includes the composition root"
  elif ((floor[$to] > floor[$from])); then
    fault "$rel includes $target: floor ${floor[$from]} ($from) looks up to floor ${floor[$to]} ($to)"
  elif ((floor[$to] == floor[$from])); then
    fault "$rel includes $target: $from and $to stand on one floor"
  fi
done < <(grep -rEn --include='*.h' --include='*.cpp' --include='*.in' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src" |
         sed -E 's/^([^:]+):[0-9]+:/\1:/')

if ((faults)); then
  echo "floors: $faults include(s) break the floor plan"
  exit 1
fi
echo "floors: every include of $src looks down"
