#!/usr/bin/env bash
# run_opencryptoki.sh COMMAND [ARG...]
#
# Runs COMMAND with a private opencryptoki soft token: its own mount, IPC and
# PID namespaces, tmpfs over every path opencryptoki has compiled in
# (/etc/opencryptoki, /var/lib/opencryptoki, /run -- which holds /var/run and
# /var/lock --, /dev/shm) and over /var/log (pkcsslotd makes
# /var/log/opencryptoki at every start), its own pkcsslotd, and a freshly
# initialised token whose label is checked before COMMAND starts. Nothing
# reaches the machine's own opencryptoki files, shared memory or a pkcsslotd
# the package may have started: the daemon's SysV key is the same for every
# pkcsslotd, so without the IPC namespace a second daemon would break the
# first.
#
# COMMAND sees:
#   OPENCRYPTOKI_MODULE  the PKCS#11 module to load (libopencryptoki.so)
#   OPENCRYPTOKI_STDLL   the soft token's own library; the tests keep it
#                        mapped so that leak reports from it keep their names
#   OPENCRYPTOKI_SLOT    the slot of the token (0)
#   OPENCRYPTOKI_LABEL, OPENCRYPTOKI_USER_PIN, OPENCRYPTOKI_SO_PIN
#
# Settings (environment): OC_LABEL (default oc-token), OC_USER_PIN (1234),
# OC_TIMEOUT (seconds COMMAND may run, default 1800).
#
# Exit status: COMMAND's, 124 when OC_TIMEOUT ran out, 125 when the private
# token could not be set up, 126/127 when COMMAND could not be run.
# Needs root (mount and PID namespaces) and the opencryptoki package.
set -u

die() {
    echo "run_opencryptoki.sh: $*" >&2
    exit 125
}

if [ "${_OC_PRIVATE_INNER:-}" != 1 ]; then
    # ---- outside the namespaces -------------------------------------------
    [ $# -gt 0 ] || die "usage: run_opencryptoki.sh COMMAND [ARG...]"
    [ "$(id -u)" = 0 ] || die "must run as root (mount and PID namespaces)"
    source "$(dirname "$0")/../../scripts/lib/programs.sh"
    require_programs pkcsslotd pkcsconf
    getent group pkcs11 >/dev/null || die "group pkcs11 is missing (the opencryptoki package adds it)"
    # The mount points must exist already: creating them here would change
    # the machine's own folders.
    for d in /etc/opencryptoki /var/lib/opencryptoki /run /dev/shm /var/log; do
        [ -d "$d" ] || die "$d is missing (is the opencryptoki package installed?)"
    done
    # pkcsconf's exit status cannot be trusted (a PIN of the wrong length
    # gives CKR_PIN_LEN_RANGE and exit 0), so catch that here.
    pin=${OC_USER_PIN:-1234}
    [ ${#pin} -ge 4 ] && [ ${#pin} -le 8 ] || die "the PIN must have 4 to 8 characters (the soft token's range)"
    label=${OC_LABEL:-oc-token}
    [ -n "$label" ] && [ ${#label} -le 32 ] || die "the label must have 1 to 32 characters"

    # A pipe that tells the inner side when this process goes away, even by
    # SIGKILL: unshare itself blocks SIGTERM and SIGINT while it waits, so it
    # cannot pass a stop on.
    fifo_dir=$(mktemp -d) || die "mktemp failed"
    mkfifo -m 600 "$fifo_dir/alive" || die "mkfifo failed"
    _OC_PRIVATE_INNER=1 \
        unshare --mount --ipc --pid --mount-proc --propagation private --fork --kill-child \
        -- /bin/bash "$0" "$@" 3<"$fifo_dir/alive" &
    ns=$!
    exec 4>"$fifo_dir/alive"
    rm -rf "$fifo_dir"

    # A polite stop goes to the namespace's first process (unshare's child),
    # whose trap stops COMMAND and the daemon.
    forward() {
        local child
        child=$(cat "/proc/$ns/task/$ns/children" 2>/dev/null)
        [ -n "$child" ] && kill -TERM $child 2>/dev/null
    }
    trap forward TERM INT HUP
    while :; do
        wait "$ns"
        rc=$?
        kill -0 "$ns" 2>/dev/null || break # a trapped signal also ends wait
    done
    exit "$rc"
fi

# ---- inside the namespaces: PID 1 of the new PID namespace ------------------
# Whatever is left here when this process ends is killed by the kernel, and
# the tmpfs mounts and the shared memory go with the namespaces.
unset _OC_PRIVATE_INNER
label=${OC_LABEL:-oc-token}
user_pin=${OC_USER_PIN:-1234}
so_pin=87654321 # the soft token's factory SO PIN
run_timeout=${OC_TIMEOUT:-1800}
slot=0
# Trace files would go to /var/log/opencryptoki, and another key file for
# the shared memory would only confuse.
unset OPENCRYPTOKI_TRACE_LEVEL PKCS11_SHMEM_FILE

slotd_pid=""
command_pid=""
stopping=0

stop_all() {
    [ "$stopping" = 1 ] && return
    stopping=1
    if [ -n "$command_pid" ] && kill -0 "$command_pid" 2>/dev/null; then
        kill -TERM "$command_pid" 2>/dev/null
        wait "$command_pid" 2>/dev/null
    fi
    if [ -n "$slotd_pid" ] && kill -0 "$slotd_pid" 2>/dev/null; then
        kill -TERM "$slotd_pid" 2>/dev/null
        for _ in $(seq 50); do
            kill -0 "$slotd_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$slotd_pid" 2>/dev/null
        wait "$slotd_pid" 2>/dev/null
    fi
}
on_signal() {
    stop_all
    exit 143
}
trap stop_all EXIT
trap on_signal TERM INT HUP

# The outer script holds the other end of fd 3; EOF means it is gone.
(
    while read -r -u 3 _; do :; done
    kill -TERM 1
) 3<&3 &
exec 3<&-

fail() {
    echo "run_opencryptoki.sh: $*" >&2
    [ -f /run/oc-private/pkcsslotd.log ] && sed 's/^/  pkcsslotd: /' /run/oc-private/pkcsslotd.log >&2
    exit 125
}

for mount_point in /etc/opencryptoki /var/lib/opencryptoki /run /dev/shm /var/log; do
    mount -t tmpfs -o mode=0755,size=64m oc-private "$mount_point" || fail "cannot mount a private $mount_point"
done
chmod 1777 /dev/shm || fail "chmod failed"

# The layout the package makes (its tmpfiles.d and postinst). As root only
# /var/lock/opencryptoki is insisted on; the rest keeps the token as the
# package would have it.
install -d -m 1777 /run/lock &&
    install -d -m 0770 -o root -g pkcs11 /run/lock/opencryptoki /run/lock/opencryptoki/swtok \
        /var/lib/opencryptoki/swtok /var/lib/opencryptoki/swtok/TOK_OBJ /var/log/opencryptoki &&
    chgrp pkcs11 /var/lib/opencryptoki && chmod 0770 /var/lib/opencryptoki &&
    install -d -m 0700 /run/oc-private || fail "cannot lay out the private folders"
cat >/etc/opencryptoki/opencryptoki.conf <<CONF || fail "cannot write opencryptoki.conf"
version opencryptoki-3.1

slot $slot
{
stdll = libpkcs11_sw.so
tokname = swtok
description = "private soft token"
}
CONF

# The daemon in the foreground (-f), so that its PID is our own $! and not
# read from a PID file; ready once its socket exists.
pkcsslotd -f </dev/null >/run/oc-private/pkcsslotd.log 2>&1 &
slotd_pid=$!
for _ in $(seq 200); do
    [ -S /run/pkcsslotd.socket ] && break
    kill -0 "$slotd_pid" 2>/dev/null || fail "pkcsslotd exited at start"
    sleep 0.05
done
[ -S /run/pkcsslotd.socket ] || fail "pkcsslotd did not open its socket within 10 s"

# A fresh token: C_InitToken (pkcsconf -I reads the label from standard
# input), then C_InitPIN for the user.
printf '%s\n' "$label" | pkcsconf -I -c "$slot" -S "$so_pin" >/dev/null ||
    fail "pkcsconf -I (C_InitToken) failed"
pkcsconf -u -c "$slot" -S "$so_pin" -n "$user_pin" >/dev/null ||
    fail "pkcsconf -u (C_InitPIN) failed"

# The token must be ours before any test relies on it.
token_info=$(pkcsconf -t -c "$slot") || fail "pkcsconf -t failed"
got_label=$(printf '%s\n' "$token_info" | sed -n 's/^[[:space:]]*Label: //p' | sed 's/[[:space:]]*$//')
[ "$got_label" = "$label" ] || fail "token label is '$got_label', not '$label'"
printf '%s\n' "$token_info" | grep -q 'USER_PIN_INITIALIZED' || fail "user PIN not initialised"

libdir=""
for d in /usr/lib/*-linux-gnu* /usr/lib64 /usr/lib; do
    if [ -e "$d/pkcs11/libopencryptoki.so" ]; then
        libdir=$d
        break
    fi
done
[ -n "$libdir" ] || fail "libopencryptoki.so not found"
export OPENCRYPTOKI_MODULE="$libdir/pkcs11/libopencryptoki.so"
export OPENCRYPTOKI_STDLL="$libdir/opencryptoki/stdll/libpkcs11_sw.so.0"
export OPENCRYPTOKI_SLOT="$slot" OPENCRYPTOKI_LABEL="$label"
export OPENCRYPTOKI_USER_PIN="$user_pin" OPENCRYPTOKI_SO_PIN="$so_pin"
echo "run_opencryptoki.sh: token '$label' in slot $slot of $OPENCRYPTOKI_MODULE" >&2

# In the background so that the TERM trap runs at once; the explicit <&0
# keeps COMMAND's standard input (a background job would get /dev/null).
timeout --kill-after=10 "$run_timeout" "$@" <&0 &
command_pid=$!
wait "$command_pid"
rc=$?
command_pid=""
[ "$rc" = 124 ] && echo "run_opencryptoki.sh: COMMAND stopped after ${run_timeout} s" >&2
exit "$rc"
