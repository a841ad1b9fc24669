#!/usr/bin/env bash
# A real network file system for tests and benchmarks: a directory served
# over SFTP by a private sshd on loopback, mounted with sshfs. Reads and
# writes through the mount cross a real SSH connection, so they take its
# round trips, and the connection can be cut and restored.
#
#   sshfs_mount.sh up DIR MOUNTPOINT   mount DIR at MOUNTPOINT (made when missing);
#                                      returns once the mount answers
#   sshfs_mount.sh cut MOUNTPOINT      sever the connection: its ssh client and the
#                                      server's session are killed and the server
#                                      stops answering, so requests in flight fail
#                                      (EIO) and later ones block while sshfs tries
#                                      to reconnect
#   sshfs_mount.sh restore MOUNTPOINT  let sshfs reconnect; returns once the mount
#                                      answers again
#   sshfs_mount.sh down MOUNTPOINT     unmount and stop the server (after a cut too);
#                                      does nothing for a MOUNTPOINT that is not up
#
# Exits 77 (a test's skip code) with one line saying why when this machine
# cannot mount: not root, no /dev/fuse, or sshfs or sshd missing
# (scripts/install-deps.sh build installs them). Any other failure exits 1
# with the logs. Nothing is cached that would hide a change made beside the
# mount (dir_cache=no; the kernel keeps attributes for at most a second).
# SSHFS_MOUNT_OPTIONS, when set, adds options to `up`'s sshfs (e.g.
# sshfs_debug to log every request in MOUNTPOINT.sshfs/sshfs.log).
#
# The sshfs of Debian 12 (3.7.3 on libfuse 3.14) serves a mount on at most
# 10 threads, each waiting for its reply: at most 10 requests are in flight
# to the server, however many its clients have waiting.
#
# The server accepts only a key made for this mount, only for SFTP, only on
# 127.0.0.1. Its keys, configuration, logs and the pids of sshd and sshfs
# live in MOUNTPOINT.sshfs/, removed by `down`; only those two pids are ever
# signalled (with the children of each, found by parent pid), and only while
# they are the processes that were started.
set -euo pipefail

prog=sshfs_mount.sh
die() { echo "$prog: $*" >&2; exit 1; }
skip() { echo "$prog: skipped: $*" >&2; exit 77; }
usage() { echo "usage: $prog up DIR MOUNTPOINT | cut|restore|down MOUNTPOINT" >&2; exit 2; }

# Bounded waits poll every 50 ms for up to this many seconds.
wait_secs=30

state_of() { echo "$(realpath -m "$1").sshfs"; }

# The start time of process $1 (field 22 of /proc/PID/stat), or nothing when
# it is gone or a zombie.
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }  # the fields after the command name
  set -- $stat
  [ "$1" = Z ] || echo "${20}"
}

# Whether the process recorded in $state/$1.pid still runs.
alive() {
  local pid want
  [ -f "$state/$1.pid" ] || return 1
  read -r pid want < "$state/$1.pid"
  [ -n "$(start_time "$pid")" ] && [ "$(start_time "$pid")" = "$want" ]
}
pid_of() { local pid _; read -r pid _ < "$state/$1.pid"; echo "$pid"; }
remember() { echo "$2 $(start_time "$2")" > "$state/$1.pid"; }

# Sends signal $2 to the recorded process $1 if it still runs.
signal() { if alive "$1"; then kill "-$2" "$(pid_of "$1")" 2>/dev/null || true; fi; }

# Every descendant of pid $1.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}

# Waits until command "$@" succeeds; fails after wait_secs.
wait_for() {
  local tries=$((wait_secs * 20))
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}

gone() { ! alive "$1"; }
listening() { [ -n "$(ss -ltnH "sport = :$1" 2>/dev/null)" ]; }
mounted() { mountpoint -q "$mp"; }
# Whether a request that must reach the server (listing a directory is
# never answered from a cache here) is answered within wait_secs. A process
# waiting on a FUSE request the file system has taken cannot be killed, so
# the listing runs aside and is left to finish when it does not.
answers() {
  ls -a "$mp" >/dev/null 2>&1 &
  local pid=$!
  # A child that has exited stays a zombie until waited for.
  wait_for eval '[ -z "$(start_time "$pid")" ]' && wait "$pid"
}

show_logs() {
  local f
  for f in "$state"/sshd.log "$state"/sshfs.log; do
    [ -s "$f" ] && { echo "--- $f"; cat "$f"; } >&2
  done
  return 0
}

up() {
  local dir=$1
  [ "$(id -u)" -eq 0 ] || skip "mounting over sshfs needs root"
  [ -c /dev/fuse ] || skip "no /dev/fuse"
  command -v sshfs >/dev/null || skip "no sshfs (scripts/install-deps.sh build installs it)"
  [ -x /usr/sbin/sshd ] || skip "no /usr/sbin/sshd (scripts/install-deps.sh build installs openssh-server)"
  [ -d "$dir" ] || die "no directory $dir"
  dir=$(realpath "$dir")
  [ ! -e "$state" ] || die "$state exists: $mp is up already, or a previous run left it (run: $prog down $mp)"
  mkdir -p "$mp" "$state" /run/sshd
  chmod 700 "$state"
  if ! up_in_state "$dir"; then
    show_logs
    down
    die "mounting $dir at $mp failed"
  fi
}

up_in_state() {
  local dir=$1 user port attempt
  user=$(id -un)
  ssh-keygen -q -t ed25519 -N '' -C zilk-test-host -f "$state/host_key" || return 1
  ssh-keygen -q -t ed25519 -N '' -C zilk-test-client -f "$state/client_key" || return 1
  echo "restrict $(cat "$state/client_key.pub")" > "$state/authorized_keys"
  cat > "$state/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
HostKey "$state/host_key"
PidFile none
AuthorizedKeysFile "$state/authorized_keys"
AuthenticationMethods publickey
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
StrictModes no
AllowUsers $user
Subsystem sftp internal-sftp
ForceCommand internal-sftp
AllowTcpForwarding no
AllowAgentForwarding no
X11Forwarding no
PermitTTY no
PrintMotd no
LogLevel ERROR
CONFIG
  # A free port, asked of the kernel; another process can take it before
  # sshd binds it, so a server that stops at once is started again.
  for attempt in 1 2 3 4 5; do
    port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    setsid /usr/sbin/sshd -D -f "$state/sshd_config" -p "$port" -E "$state/sshd.log" </dev/null >/dev/null 2>&1 &
    remember sshd $!
    if wait_for eval 'listening "$port" || gone sshd'; then
      listening "$port" && alive sshd && break
    fi
    signal sshd KILL
  done
  alive sshd || return 1
  echo "$port" > "$state/port"
  # In the foreground of its own session, so that its pid is known: the
  # ssh client it starts (and restarts on reconnecting) is its child.
  setsid sshfs -f "$user@127.0.0.1:$dir" "$mp" \
    -o "port=$port,IdentityFile=$state/client_key,BatchMode=yes,LogLevel=ERROR" \
    -o StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null \
    -o reconnect,ServerAliveInterval=1,ServerAliveCountMax=2 \
    -o dir_cache=no ${SSHFS_MOUNT_OPTIONS:+-o "$SSHFS_MOUNT_OPTIONS"} </dev/null >>"$state/sshfs.log" 2>&1 &
  remember sshfs $!
  wait_for eval 'mounted || gone sshfs' && mounted && answers
}

cut() {
  [ -d "$state" ] || die "$mp is not up"
  alive sshd && alive sshfs || die "$mp: sshd or sshfs is gone"
  signal sshd STOP
  # The server's side of the connection: the ssh client sees it close and
  # exits, and sshfs's new one waits on the stopped server.
  local pid sessions
  sessions=$(descendants "$(pid_of sshd)")
  for pid in $sessions; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in $sessions; do
    wait_for eval '[ -z "$(start_time "$pid")" ]' || die "$mp: session $pid did not stop"
  done
}

restore() {
  [ -d "$state" ] || die "$mp is not up"
  alive sshd && alive sshfs || die "$mp: sshd or sshfs is gone"
  signal sshd CONT
  wait_for answers || { show_logs; die "$mp: the mount did not answer again"; }
}

down() {
  [ -d "$state" ] || { ! mounted || die "$mp is mounted but not by $prog"; return 0; }
  signal sshd CONT
  if mounted; then
    fusermount3 -u "$mp" 2>/dev/null || umount -l "$mp" 2>/dev/null || fusermount3 -uz "$mp" || true
  fi
  wait_for gone sshfs || signal sshfs KILL
  signal sshd TERM
  wait_for gone sshd || signal sshd KILL
  ! mounted || die "$mp is still mounted"
  rm -rf "$state"
}

[ $# -ge 2 ] || usage
cmd=$1
case "$cmd" in
  up) [ $# -eq 3 ] || usage; mp=$3; state=$(state_of "$mp"); up "$2" ;;
  cut|restore|down) [ $# -eq 2 ] || usage; mp=$2; state=$(state_of "$mp"); "$cmd" ;;
  *) usage ;;
esac
