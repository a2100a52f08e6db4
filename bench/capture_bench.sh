#!/bin/sh
# diaglog against cat and a discard reader on the same pseudo-terminal set-up.
#
#   bench/capture_bench.sh [BUILD_DIR [capture_bench options]]
#       (from the repository's top; BUILD_DIR defaults to build-bench)
#
# Builds diaglog, diagsim and the benchmark's two programs (bench/) in
# BUILD_DIR, then runs ROUNDS rounds (default 5) of BYTES each (default
# 256 MiB). A round takes each reader in turn on a fresh pseudo-terminal:
#   diaglog -c config/sample.cfg -p SLAVE -d DIR -start   (50 MiB files)
#   cat SLAVE >FILE          after stty raw -echo (VMIN 1)
#   dd if=SLAVE of=/dev/null after stty raw -echo: the discard reader
#   diaglog ... -s 1 -start  (1 MiB files)
#   diaglog ... -start       with normal scheduling (not with --no-realtime)
#   chrt -r 99 cat SLAVE >FILE   cat at the capture thread's priority, to
#                            show what the priority alone costs a reader
#                            (not with --no-realtime)
# first fed by diagsim (--total BYTES --copy FILE, streaming as fast as it
# can; not with --no-diagsim), then by ptyfeed, which replays a stream that
# diagsim generated in 64 KiB writes, so that the readers meet the
# pseudo-terminal's own limit.
# diaglog is stopped with SIGTERM once the feeder is done and the slave is
# drained.
# Then the paced runs: ptyfeed sends the same stream at fixed rates (0, 0.1,
# 1 and 10 MB/s; 0 sends nothing) for PACED_SECONDS each (default 30), to
# diaglog and then to cat, PACED_ROUNDS times (default 3), a write every
# 10 ms (bursts) or every --paced-tick-us microseconds; --piece B writes B
# bytes at a time instead, evenly spaced at every rate (4096 plays a USB
# serial port, which pushes each bulk transfer of at most 4 KiB as it ends;
# the full-speed ptyfeed rounds then write B bytes at a time too); with
# --strace each paced run comes once more with its reader under strace -c,
# for the system calls it makes. Last, a scale run: SCALE_BYTES (default
# 2 GiB) into 8 MiB files.
#
# Printed: one line per run, a table per feeder with medians and min-max,
# the per-round ratios, the paced table (CPU s/GiB, CPU % of a core,
# wake-ups per second: voluntary context switches of all the reader's
# threads, bytes lost), and the scale run's table. Every capture is held
# against the feeder's stream by the support library's comparison
# (tools/harness/stream_match.h). Any byte lost or any difference is
# reported on stderr with "***" and the exit status is 1.
# As root, diaglog's capture thread gets round-robin priority 99 as it does
# on the device (the line of each run says "[rr 99]"), and each round has
# one more diaglog run with normal scheduling ("diaglog, normal");
# --no-realtime runs every diaglog with normal scheduling. The scheduler
# places the feeder and the reader; --cpus A,B pins them (the feeder then
# shares its CPU with the kernel worker that moves its bytes: slower).
# --live runs only the live-stream rounds (diaglog alone, with a reading
# and with a stalled client; --live-rates R,... with 0 for full speed);
# --baseline BIN makes them diaglog of BIN (another tree's build), this
# diaglog, and this one with -l and no client, in each round held against
# the first. Without --live, --baseline BIN runs the diaglog of BIN beside
# this one in every round: "diaglog, before" at full speed and paced (and
# "diaglog, before, normal" paced).
# CPU is the whole process's, every thread of it (diaglog's reader, storage
# thread and flusher alike).
# Environment: ROUNDS, BYTES, SCALE_BYTES, PACED_SECONDS, PACED_ROUNDS, TMPDIR;
# PHONE_WRITEBACK=1 (root) sets the kernel's writeback of dirty pages as
# Android's init sets it (dirty_expire_centisecs 200, dirty_writeback_centisecs
# 500, dirty_background_ratio 5) for the run and puts the machine's back at
# its end: cat's bytes are then written back during a run as they are on a
# phone, not left in the page cache. Printed: the settings the run had.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
[ $# -gt 0 ] && shift

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target capture_bench >/dev/null

echo "machine: $(nproc) CPUs, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)," \
    "Linux $(uname -r), $(id -un)"
echo "command: bench/capture_bench.sh $build $* (ROUNDS=${ROUNDS:-5}" \
    "BYTES=${BYTES:-268435456} SCALE_BYTES=${SCALE_BYTES:-2147483648}" \
    "PACED_SECONDS=${PACED_SECONDS:-30} PACED_ROUNDS=${PACED_ROUNDS:-3})"
echo "tree: $(git -C "$top" log -1 --format='%h %s' 2>/dev/null)"

vm=/proc/sys/vm
knobs="dirty_expire_centisecs dirty_writeback_centisecs dirty_background_ratio"
writeback() {
    for k in $knobs; do printf '%s %s ' "$k" "$(cat "$vm/$k")"; done
}
if [ "${PHONE_WRITEBACK:-0}" = 1 ]; then
    was=$(writeback)
    restore() {
        set -- $was
        while [ $# -ge 2 ]; do echo "$2" > "$vm/$1"; shift 2; done
    }
    trap restore EXIT
    trap 'exit 130' INT TERM
    echo 200 > $vm/dirty_expire_centisecs
    echo 500 > $vm/dirty_writeback_centisecs
    echo 5 > $vm/dirty_background_ratio
fi
echo "writeback: $(writeback)"
"$build/bench/capture_bench" --config "$top/config/sample.cfg" \
    --rounds "${ROUNDS:-5}" --bytes "${BYTES:-268435456}" \
    --scale-bytes "${SCALE_BYTES:-2147483648}" \
    --paced-seconds "${PACED_SECONDS:-30}" --paced-rounds "${PACED_ROUNDS:-3}" "$@"
