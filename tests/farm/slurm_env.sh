#!/usr/bin/env bash
# A private single-node Slurm cluster for tests, kept entirely in one folder.
#
#   tests/farm/slurm_env.sh start DIR   start munged, slurmctld and slurmd; returns once the
#                                       node is idle and prints the shell assignments to use it
#                                       (eval "$(tests/farm/slurm_env.sh start DIR)")
#   tests/farm/slurm_env.sh stop DIR    cancel what is still queued, then end the three daemons
#                                       by the process ids recorded at start
#
# Must run as root: the daemons run as root (SlurmUser=root) and munged runs as the "munge" user
# with its own key, socket, log, pid and seed files under DIR/munge, so a munged of the system
# is neither used nor touched. Configuration, state, spool, logs and pid files all live under DIR;
# the daemons listen on 127.0.0.1 only, on two ports that were free at start. DIR must be an
# absolute path without white space, new or empty, reachable by the munge user (it is made
# 0755).
# The node offers QM_SLURM_CPUS CPUs (default 2), whatever the machine has.
# Needs the Debian packages slurm-wlm and munge, and the host name resolving to 127.0.0.1.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}

die() {
  echo "slurm_env: $*" >&2
  exit 1
}

[ $# -eq 2 ] || usage
action=$1
dir=$2
case $dir in
  /*) ;;
  *) die "DIR must be an absolute path: $dir" ;;
esac
[[ $dir =~ ^[A-Za-z0-9/._+-]+$ ]] || die "DIR may only hold letters, digits and / . _ + -: $dir"

conf=$dir/etc/slurm.conf
pids=$dir/pids

# The process recorded for NAME, if it still runs and is still that program.
recorded_pid() {
  local name=$1 file=$pids/$1 pid cmd
  [ -f "$file" ] || return 1
  pid=$(<"$file")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [ -r "/proc/$pid/cmdline" ] || return 1
  cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  # Every daemon was started with a path under DIR on its command line.
  [[ $cmd == *"$name"*"$dir/"* ]] || return 1
  echo "$pid"
}

# Ends the recorded process NAME: TERM, then KILL if it is still there after 20 s.
end_daemon() {
  local name=$1 pid i
  pid=$(recorded_pid "$name") || { rm -f "$pids/$name"; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do
    recorded_pid "$name" >/dev/null || break
    sleep 0.1
  done
  if recorded_pid "$name" >/dev/null; then
    echo "slurm_env: $name ($pid) did not end on TERM, killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
      recorded_pid "$name" >/dev/null || break
      sleep 0.1
    done
  fi
  rm -f "$pids/$name"
}

stop() {
  [ -d "$dir" ] || return 0
  if [ -f "$conf" ] && recorded_pid slurmctld >/dev/null; then
    # Jobs of this private cluster only: its controller knows no others.
    local i
    SLURM_CONF=$conf scancel --full --quiet --user=root 2>/dev/null || true
    for ((i = 0; i < 300; i++)); do
      [ -z "$(SLURM_CONF=$conf squeue -h -o %i 2>/dev/null)" ] && break
      sleep 0.1
    done
  fi
  end_daemon slurmd
  end_daemon slurmctld
  end_daemon munged
}

# A TCP port nothing listens on now, outside the usual ephemeral range.
free_port() {
  local port avoid=${1:-0} i
  for ((i = 0; i < 100; i++)); do
    port=$((20000 + RANDOM % 12000))
    [ "$port" -ne "$avoid" ] || continue
    if [ -z "$(ss -Hltn "sport = :$port")" ]; then
      echo "$port"
      return 0
    fi
  done
  die "no free TCP port found"
}

# Starts a program in the background in its own session, output to a log, and records its pid.
launch() {
  local name=$1
  shift
  setsid "$@" </dev/null >>"$dir/log/$name.out" 2>&1 &
  echo $! >"$pids/$name"
}

# Retries a check every 0.1 s, up to TRIES times, while the daemons named in WATCH (comma
# separated) still run.
wait_for() {
  local watch=$1 tries=$2
  shift 2
  local i name
  for ((i = 0; i < tries; i++)); do
    if "$@"; then return 0; fi
    for name in ${watch//,/ }; do
      running "$name" || return 1
    done
    sleep 0.1
  done
  return 1
}

# Whether the process started as NAME still runs (its command line may be unreadable for a
# moment while it starts, so only its state is looked at).
running() {
  local pid state
  pid=$(cat "$pids/$1" 2>/dev/null) || return 1
  state=$(sed -n 's/^[0-9]* (.*) \([A-Za-z]\) .*/\1/p' "/proc/$pid/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

munge_works() {
  local socket=$dir/munge/munge.socket
  munge -n -S "$socket" 2>/dev/null | unmunge -S "$socket" >/dev/null 2>&1
}

node_idle() {
  [ "$(SLURM_CONF=$conf sinfo -h -N -o %T 2>/dev/null)" = idle ]
}

# Fails with the daemon's log when the daemon has already gone.
check_alive() {
  local name=$1
  if ! running "$name"; then
    echo "slurm_env: $name ended during start; its log:" >&2
    tail -n 30 "$dir/log/$name.out" "$dir/log/$name.log" >&2 2>/dev/null || true
    stop
    exit 1
  fi
}

start() {
  [ "$(id -u)" -eq 0 ] || die "must run as root"
  for prog in munged munge unmunge slurmctld slurmd sinfo squeue scancel ss setpriv; do
    command -v "$prog" >/dev/null || die "missing program: $prog (Debian packages slurm-wlm, munge)"
  done
  id munge >/dev/null 2>&1 || die "no munge user (Debian package munge)"

  local host
  host=$(hostname -s)
  [ "$(getent ahostsv4 "$host" | awk 'NR == 1 { print $1 }')" = 127.0.0.1 ] ||
    die "host name $host must resolve to 127.0.0.1"

  if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
    die "$dir is not empty; start a cluster in a new or empty folder"
  fi
  mkdir -p "$dir"
  chmod 0755 "$dir"
  mkdir -p "$dir/etc" "$dir/state" "$dir/spool" "$dir/log" "$dir/munge" "$pids" "$dir/run"
  chmod 0700 "$dir/state" "$dir/spool"

  # munged refuses keys and logs that others could change, and a socket folder that not
  # everyone may enter: its folder belongs to it and is open to all for reading.
  chown munge:munge "$dir/munge"
  chmod 0755 "$dir/munge"
  setpriv --reuid=munge --regid=munge --init-groups test -x "$dir/munge" ||
    die "the munge user cannot reach $dir (a parent folder is closed to it)"
  setpriv --reuid=munge --regid=munge --init-groups \
    mungekey --create --keyfile="$dir/munge/munge.key" >/dev/null 2>&1 ||
    die "cannot create the munge key"

  local ctld_port slurmd_port
  ctld_port=$(free_port)
  slurmd_port=$(free_port "$ctld_port")
  local cpus=${QM_SLURM_CPUS:-2}

  : >"$dir/etc/plugstack.conf"
  cat >"$conf" <<EOF
# Private single-node test cluster; everything lives under $dir.
ClusterName=qmtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
CommunicationParameters=NoInAddrAny,NoCtldInAddrAny
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
MailProg=/bin/true
PlugStackConfig=$dir/etc/plugstack.conf
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
SlurmdParameters=config_overrides
ReturnToService=2
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=qmtest Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF

  launch munged setpriv --reuid=munge --regid=munge --init-groups \
    munged --foreground --socket="$dir/munge/munge.socket" --key-file="$dir/munge/munge.key" \
    --log-file="$dir/munge/munged.log" --pid-file="$dir/munge/munged.pid" \
    --seed-file="$dir/munge/munged.seed"
  if ! wait_for munged 100 munge_works; then
    check_alive munged
    stop
    die "munged does not answer on $dir/munge/munge.socket"
  fi

  launch slurmctld slurmctld -D -i -f "$conf"
  launch slurmd slurmd -D -f "$conf"
  local status=0
  wait_for slurmctld,slurmd 600 node_idle || status=$?
  check_alive slurmctld
  check_alive slurmd
  if [ "$status" -ne 0 ]; then
    echo "slurm_env: the node did not become idle:" \
      "$(SLURM_CONF=$conf sinfo -h -N -o '%T %E' 2>&1)" >&2
    stop
    exit 1
  fi

  printf 'export SLURM_CONF=%q\n' "$conf"
  printf 'export QM_SLURM_PARTITION=%q\n' qmtest
}

case $action in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
