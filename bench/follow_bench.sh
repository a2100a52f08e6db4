#!/bin/bash
# diagcheck --follow on one core: does it keep up with 40 MB/s?
#
#   bench/follow_bench.sh [BUILD_DIR]     (from the repository's top; default build-bench)
#
# Builds diagcheck, the capture generator and bench/follow_feed in BUILD_DIR,
# writes a generated capture (BYTES, default 400 MiB) and pipes it into
# `diagcheck --follow -` pinned to one CPU (taskset), the feeder on another:
# ROUNDS (default 5) rounds as fast as diagcheck reads, for its ceiling, then
# one round paced at RATE (default 40000000 bytes a second), where the
# feeder must never fall behind its schedule by more than a pipe holds and
# each whole second's line of diagcheck must say RATE. The result rows, the
# command and the machine go into docs/BENCHMARKS.md under
# "## diagcheck --follow". Exit 1 when the paced round did not keep up.
# Environment: ROUNDS, BYTES, RATE, CPU (default 1), FEED_CPU (default 2), TMPDIR.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
rounds=${ROUNDS:-5}
bytes=${BYTES:-419430400}
rate=${RATE:-40000000}
cpu=${CPU:-1}
feed_cpu=${FEED_CPU:-2}

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target diagcheck diagcheck_gen_tool follow_feed >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/follow-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
"$build/diagcheck_gen" 1 "$bytes" "$work/capture.qmdl"
total=$(wc -c <"$work/capture.qmdl")
feed="$build/bench/follow_feed"
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# "follow_feed: N bytes in S s, R MB/s, behind schedule by L s at most"
: >"$work/free.txt"
r=0
while [ "$r" -lt "$rounds" ]; do
    taskset -c "$feed_cpu" "$feed" 0 "$work/capture.qmdl" 2>"$work/feed.txt" |
        taskset -c "$cpu" "$build/diagcheck" --follow - >"$work/out.txt"
    sed -n 's/.* s, \([0-9.]*\) MB\/s,.*/\1/p' "$work/feed.txt" >>"$work/free.txt"
    head -1 "$work/out.txt" >/dev/null
    r=$((r + 1))
done
free=$(median <"$work/free.txt")

# Paced: diagcheck's CPU time from bash's time, its seconds from its lines.
TIMEFORMAT='%U %S'
{ time taskset -c "$cpu" "$build/diagcheck" --follow - <&3 >"$work/paced.txt"; } 3< <(
    taskset -c "$feed_cpu" "$feed" "$rate" "$work/capture.qmdl" 2>"$work/feed.txt") 2>"$work/time.txt"
sleep 0.2  # the feeder's line
lag=$(sed -n 's/.*behind schedule by \([0-9.]*\) s at most/\1/p' "$work/feed.txt")
achieved=$(sed -n 's/.* s, \([0-9.]*\) MB\/s,.*/\1/p' "$work/feed.txt")
seconds=$(sed -n 's/^\([0-9]*\) s: .*/\1/p' "$work/paced.txt" | tail -1)
cpu_s=$(awk '{ printf "%.2f", $1 + $2 }' "$work/time.txt")
# Whole seconds after the first (the feeder starts within it) and before the end.
low=$(awk -v rate="$rate" '/^[0-9]+ s: / { n++; v[n] = $3 } END {
    c = 0; for (i = 2; i < n; i++) if (v[i] < rate * 0.99) c++; print c }' "$work/paced.txt")
busy=$(echo "$cpu_s $seconds" | awk '{ printf "%.0f", 100 * $1 / $2 }')
verdict=$(grep -m1 '^CLEAN\|^BAD\|^EMPTY' "$work/paced.txt" | cut -c1-60)
kept=yes
awk -v l="$lag" 'BEGIN { exit !(l < 0.25) }' && [ "$low" = 0 ] || kept=no
mib=$(echo "$total" | awk '{ printf "%.0f", $1 / 1048576 }')
model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
day=$(date -u +%Y-%m-%d)

table=$(cat <<TABLE
| date | capture | unpaced rounds | unpaced median MB/s | paced at | fed MB/s | feeder behind at most s | seconds below the rate | diagcheck CPU s / s followed | CPU busy | kept up |
| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |
| $day | $mib MiB | $rounds | $free | $(echo "$rate" | awk '{ printf "%.0f MB/s", $1 / 1e6 }') | $achieved | $lag | $low of $((seconds - 2)) | $cpu_s / $seconds | $busy % | $kept |
TABLE
)
echo "$table"
echo "paced run: $verdict"

doc="$top/docs/BENCHMARKS.md"
section="$work/section.md"
cat >"$section" <<SECTION
## diagcheck --follow

\`diagcheck --follow -\` reading a pipe, pinned to one CPU (\`taskset -c $cpu\`),
the feeder (bench/follow_feed) on another: a generated capture of $mib MiB
(the frames of the diagcheck benchmark), first as fast as diagcheck takes
it (its ceiling, the median of the rounds), then paced at 40 MB/s (RATE) in
1 ms slices. Kept up: the feeder never fell behind its schedule by more
than 0.25 s (a reader that lags fills the pipe and holds the writes up) and
every whole second's line of diagcheck, but the first and the last, said the
rate. CPU: diagcheck's user and system time over the seconds it followed
(its last whole second's line).

Command: \`bench/follow_bench.sh\` (ROUNDS=$rounds, RATE=$rate).
Machine: $(nproc) CPUs, $model.

$table
SECTION
. "$top/bench/doc_section.sh"
doc_section "$doc" "## diagcheck --follow" "$section"
[ "$kept" = yes ]
