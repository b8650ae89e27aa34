#!/bin/bash
# usage: procs.sh DIR [-l]: the PIDs of every process in the session's mount namespace but the
# session script itself (also the services its bus started), one a line; with -l, each with its
# state, where it waits and its command line, the session script first (for a failure's message).
D=$(readlink -f "${1:?usage: procs.sh DIR [-l]}")
[ -s "$D/nspid" ] || exit 0
NS=$(cat "$D/nspid"); MNT=$(readlink "/proc/$NS/ns/mnt") || exit 0
L=""
for p in /proc/[0-9]*; do
  q=${p#/proc/}; [ "$q" = "$NS" ] && continue
  [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$MNT" ] && L="$L $q"
done
if [ "${2:-}" = -l ]; then
  ps -o pid,ppid,stat,etime,wchan:28,args -p "$(echo $NS $L | tr ' ' ',')" 2>/dev/null
else
  for q in $L; do echo "$q"; done
fi
