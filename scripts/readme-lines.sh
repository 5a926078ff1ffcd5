#!/usr/bin/env bash
# Runs README.md's build, install and package lines under the given
# headings exactly as printed, one by one from the top of the repository, so
# that what a user copies is what CI runs: the lines of the ```sh blocks
# that start with cmake, ctest, sudo or a ( subshell, and the command a
# "# or: COMMAND" comment offers beside one. Lines that start a long-running
# program (divor-sim) are left to the tests of those programs.
#
# Installs those lines make are undone when the script ends (each
# `cmake --install` lists what it wrote in install_manifest.txt), so that
# nothing installed here shadows what a later stage installs (the Debian
# package). As root on a machine without sudo, `sudo` runs the command itself.
#
#   scripts/readme-lines.sh [--print] HEADING...
#
# --print lists the lines only; README=FILE reads another file.
set -euo pipefail
cd "$(dirname "$0")/.."
readme=${README:-README.md}
print_only=0
if [ "${1:-}" = --print ]; then print_only=1; shift; fi
[ $# -gt 0 ] || { echo "readme-lines: give one or more README headings" >&2; exit 2; }

# The build, install and package lines of the ```sh blocks under the
# heading, up to the next heading; "# or: COMMAND" adds COMMAND.
lines_of() {
  awk -v heading="$1" '
    /^#+ / && !block { sub(/^#+ /, ""); inside = ($0 == heading); next }
    inside && /^```sh$/ { block = 1; next }
    block && /^```/ { block = 0; next }
    block && /^(cmake|ctest|sudo|\() / {
      print
      if (match($0, /# or: .*/)) print substr($0, RSTART + 6)
    }
  ' "$readme"
}

commands=()
for heading in "$@"; do
  mapfile -t found < <(lines_of "$heading")
  [ ${#found[@]} -gt 0 ] || { echo "readme-lines: no build lines under '$heading' in $readme" >&2; exit 1; }
  commands+=("${found[@]}")
done
if [ "$print_only" -eq 1 ]; then printf '%s\n' "${commands[@]}"; exit 0; fi

work=$(mktemp -d /tmp/divor-readme.XXXXXX)
# The directories that exist before any install stay, empty or not.
find /usr/local /usr/lib /etc -xdev -type d 2>/dev/null >"$work/dirs" || true
: >"$work/installed"
undo() {
  local count=0 f d
  while IFS= read -r f; do
    [ -n "$f" ] || continue
    if [ -e "$f" ] || [ -L "$f" ]; then rm -f -- "$f"; count=$((count + 1)); fi
    d=$(dirname "$f")
    while [ "$d" != / ] && ! grep -qxF -- "$d" "$work/dirs"; do
      rmdir -- "$d" 2>/dev/null || break
      d=$(dirname "$d")
    done
  done < <(sort -ru "$work/installed")
  echo "readme-lines: undid the README's installs ($count files removed)"
  rm -rf "$work"
}
trap undo EXIT

if [ "$(id -u)" -eq 0 ] && ! command -v sudo >/dev/null; then
  sudo() { "$@"; }
  export -f sudo
fi
for line in "${commands[@]}"; do
  echo "readme-lines: \$ $line"
  touch "$work/stamp"
  bash -c "set -eo pipefail; $line"
  # What an install wrote: the manifests newer than the stamp.
  while IFS= read -r manifest; do
    cat "$manifest" >>"$work/installed"
    echo >>"$work/installed"
  done < <(find build -name install_manifest.txt -newer "$work/stamp" 2>/dev/null)
done
echo "readme-lines: ${#commands[@]} lines ran as printed"
