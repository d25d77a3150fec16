#!/bin/bash
# Runs a command as it would run on a machine with N processors, for taking
# the figures of a smaller machine on a larger one:
#
#   bench/on_processors.sh N COMMAND [ARG ...]
#
# The command and its children run on the first N processors this process
# may use (taskset), and see N processors where they ask the system how many
# it has (sysconf and get_nprocs, through a small preloaded library made
# here with cc). The affinity alone is not enough: OpenCV's video decoders
# take one thread per processor the system reports, whatever the affinity,
# and on a large machine they would hold many more frames than on a small
# one. Linux only.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 N COMMAND [ARG ...]" >&2; exit 2; }
N=$1
shift
[[ $N =~ ^[1-9][0-9]*$ ]] || { echo "N must be a whole number above 0" >&2; exit 2; }
command -v taskset >/dev/null || { echo "taskset (util-linux) is needed" >&2; exit 1; }
command -v cc >/dev/null || { echo "a C compiler (cc) is needed" >&2; exit 1; }

CPUS=$(python3 -c "import os; print(','.join(map(str, sorted(os.sched_getaffinity(0))[:$N])))")
[ "$(tr ',' '\n' <<<"$CPUS" | wc -l)" -eq "$N" ] || { echo "fewer than $N processors here" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cat >"$WORK/processors.c" <<'SOURCE'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

static long shown(void) { return atol(getenv("QM_SHOWN_PROCESSORS")); }

long sysconf(int name) {
    static long (*real)(int);
    if (!real) real = (long (*)(int))dlsym(RTLD_NEXT, "sysconf");
    if (name == _SC_NPROCESSORS_ONLN || name == _SC_NPROCESSORS_CONF) return shown();
    return real(name);
}
int get_nprocs(void) { return (int)shown(); }
int get_nprocs_conf(void) { return (int)shown(); }
SOURCE
cc -shared -fPIC -O2 -o "$WORK/libprocessors.so" "$WORK/processors.c" -ldl

echo "on processors $CPUS, $N shown" >&2
QM_SHOWN_PROCESSORS=$N LD_PRELOAD="$WORK/libprocessors.so${LD_PRELOAD:+:$LD_PRELOAD}" \
    taskset -c "$CPUS" "$@"
