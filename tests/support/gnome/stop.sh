#!/bin/bash
# usage: stop.sh DIR: ends, by PID, every process in the session's mount namespace (also the
# services its bus started; tests/support/gnome/procs.sh), then the session script itself.
D=$(readlink -f "${1:?usage: stop.sh DIR}")
[ -s "$D/nspid" ] || exit 0
NS=$(cat "$D/nspid"); readlink "/proc/$NS/ns/mnt" >/dev/null || exit 0
L=$("$(dirname "$(readlink -f "$0")")/procs.sh" "$D")
[ -n "$L" ] && kill $L 2>/dev/null
for i in $(seq 50); do
  left=""; for q in $L; do [ -d "/proc/$q" ] && left="$left $q"; done
  [ -z "$left" ] && break; sleep 0.1
done
for q in $L; do [ -d "/proc/$q" ] && kill -9 "$q" 2>/dev/null; done
kill "$NS" 2>/dev/null
exit 0
