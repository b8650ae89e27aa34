#!/bin/bash
# A headless GNOME desktop for the road tests: gnome-shell (Wayland only, software rendering) with
# one virtual monitor, a private session bus and system bus (gnome-shell ends without one),
# PipeWire with WirePlumber, the permission store and the desktop portals (gnome, gtk, then the
# front end), the Screenshot permission granted so that no question shows.
# Each part is waited for with a generous bound (2 minutes each; a loaded machine starts them
# slowly, an unloaded one in about 4 s in all), and each part's start is marked in DIR/steps
# ("<seconds since the epoch> <part>"), so that the caller's bound can follow the progress and a
# start that stalls says where.
# usage: unshare -m --propagation private session.sh DIR [WIDTHxHEIGHT]
#   DIR: an empty folder for the session (its home, runtime folder, buses and logs) outside /tmp:
#   the session gets a private /tmp. Writes DIR/env.sh, DIR/pids and DIR/nspid, then DIR/ready
#   once every part is up (DIR/failed with the reason when one is not; DIR/unavailable where the
#   session's private mounts cannot be made), and waits.
set -u
D=$(readlink -f "${1:?usage: session.sh DIR [WIDTHxHEIGHT]}")
SIZE=${2:-1920x1080}
S=wayland-rig-0
fail() { echo "$*" > "$D/failed"; exit 1; }
unavailable() { echo "$*" > "$D/unavailable"; exit 1; }
step() { echo "$(date +%s.%N) $*" >> "$D/steps"; }
# within COMMAND...: runs COMMAND every 0.1 s until it succeeds, for at most 2 minutes.
within() {
  local until=$((SECONDS + 120))
  until "$@"; do
    [ $SECONDS -ge $until ] && return 1
    sleep 0.1
  done
}
mkdir -p "$D"
mount --bind "$D" /mnt || unavailable "cannot bind the session folder (no mount namespace)"
mount -t tmpfs -o mode=1777 tmpfs /tmp || unavailable "cannot mount a private /tmp"
mount --move /mnt "$D" || unavailable "cannot move the session folder's mount"
cd "$D" || exit 1
step namespace
echo $$ > nspid
mkdir -p run home config data cache bus sysbus logs
chmod 0700 run
cat > bus/session.conf <<EOC
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$D/bus</listen><auth>EXTERNAL</auth>
<standard_session_servicedirs/>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/><allow user="*"/></policy></busconfig>
EOC
sed "s#<listen>unix:dir=$D/bus</listen>#<listen>unix:path=$D/sysbus/socket</listen>#; s#<type>session</type>#<type>system</type>#; s#<standard_session_servicedirs/>##" bus/session.conf > sysbus/system.conf
step buses
exec 3>bus/address
dbus-daemon --config-file="$D/bus/session.conf" --nofork --nopidfile --print-address=3 > logs/dbus.log 2>&1 &
echo "dbus $!" > pids
dbus-daemon --config-file="$D/sysbus/system.conf" --nofork --nopidfile > logs/sysbus.log 2>&1 &
echo "sysbus $!" >> pids
buses_up() { [ -s bus/address ] && [ -S sysbus/socket ]; }
within buses_up || fail "no session and system bus"
BUS=$(head -1 bus/address)
cat > env.sh <<EOC
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=$D/home XDG_RUNTIME_DIR=$D/run XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland XDG_SESSION_DESKTOP=gnome XDG_CONFIG_HOME=$D/config XDG_DATA_HOME=$D/data XDG_CACHE_HOME=$D/cache DBUS_SESSION_BUS_ADDRESS=$BUS DBUS_SYSTEM_BUS_ADDRESS=unix:path=$D/sysbus/socket NO_AT_BRIDGE=1 WAYLAND_DISPLAY=$S
unset DISPLAY
EOC
. ./env.sh
step environment
xdg-user-dirs-update >/dev/null 2>&1
dbus-update-activation-environment PATH LANG HOME XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME WAYLAND_DISPLAY NO_AT_BRIDGE DBUS_SYSTEM_BUS_ADDRESS > logs/upd.log 2>&1
owned() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true; }
step gnome-shell
gnome-shell --headless --virtual-monitor "$SIZE" --wayland --no-x11 --wayland-display "$S" > logs/shell.log 2>&1 &
echo "gnome-shell $!" >> pids
SHELL_PID=$!
# gnome-shell starts ibus-daemon itself (and may start other programs) by forking and running
# script code in the child before the exec; now and then that child waits forever on a lock another
# thread of the shell held at the fork, and the shell, reading the child's report, waits with it
# (seen here: the child in a futex wait under g_type_get_qdata, the shell in a pipe read, its start
# never ending). A child of the shell that is still the shell's own program at two looks 10 s apart
# is such a fork: ending it unblocks the shell (the start reads as done, the program as gone).
unhang() {
  local exe seen="" now c
  exe=$(readlink -f /usr/bin/gnome-shell)
  while kill -0 "$SHELL_PID" 2>/dev/null; do
    now=""
    for c in $(pgrep -P "$SHELL_PID"); do
      [ "$(readlink "/proc/$c/exe" 2>/dev/null)" = "$exe" ] || continue
      case " $seen " in
        *" $c "*) kill -9 "$c" 2>/dev/null && echo "$(date +%T.%N) ended $c, a fork of gnome-shell that never ran its program" >> logs/unhang.log ;;
        *) now="$now $c" ;;
      esac
    done
    seen=$now
    sleep 10
  done
}
unhang & echo "unhang $!" >> pids
shell_up() {
  kill -0 "$SHELL_PID" 2>/dev/null || fail "gnome-shell ended: $(tail -3 logs/shell.log | tr '\n' ' ')"
  [ -S "run/$S" ] && owned org.gnome.Mutter.RemoteDesktop && owned org.gnome.Shell.Screenshot
}
within shell_up || fail "gnome-shell made no Wayland socket or offered no RemoteDesktop and Screenshot"
step pipewire
/usr/bin/pipewire > logs/pipewire.log 2>&1 & echo "pipewire $!" >> pids
within test -S run/pipewire-0 || fail "pipewire made no socket"
step wireplumber
/usr/bin/wireplumber > logs/wireplumber.log 2>&1 & echo "wireplumber $!" >> pids
/usr/libexec/xdg-permission-store > logs/perm.log 2>&1 & echo "permstore $!" >> pids
within owned org.freedesktop.impl.portal.PermissionStore || fail "the permission store did not start"
step permissions
# The Screenshot portal asks no question of any program.
gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore \
  --object-path /org/freedesktop/impl/portal/PermissionStore \
  --method org.freedesktop.impl.portal.PermissionStore.SetPermission screenshot true screenshot "" "['yes']" > logs/seed.log 2>&1
step portal-backends
/usr/libexec/xdg-desktop-portal-gnome > logs/portal-gnome.log 2>&1 & echo "portal-gnome $!" >> pids
/usr/libexec/xdg-desktop-portal-gtk > logs/portal-gtk.log 2>&1 & echo "portal-gtk $!" >> pids
within owned org.freedesktop.impl.portal.desktop.gnome || fail "xdg-desktop-portal-gnome did not start"
step portal
/usr/libexec/xdg-desktop-portal > logs/portal.log 2>&1 & echo "portal $!" >> pids
within owned org.freedesktop.portal.Desktop || fail "the desktop portal did not start"
step ready
echo ready > ready
wait
