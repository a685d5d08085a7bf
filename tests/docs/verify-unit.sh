#!/bin/bash
# verify-unit.sh UNIT: systemd-analyze verify on an instance of the template
# UNIT, its program replaced by one that exists here; any word it says fails
# (it reports unknown keys and bad values only as warnings). Exit 77 (skip)
# without systemd-analyze.
set -u
unit=$1
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze: skipped"; exit 77; }
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
name=$(basename "$unit")
copy="$dir/${name/@./@example.}"
sed 's#^ExecStart=[^ ]*#ExecStart=/bin/true#' "$unit" >"$copy" || exit 1
out=$(systemd-analyze verify "$copy" 2>&1)
rc=$?
[ -n "$out" ] && echo "$out"
[ "$rc" -eq 0 ] && [ -z "$out" ]
