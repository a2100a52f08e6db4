#!/bin/sh
# diagcheck against sha256sum on the same 1 GiB capture, in the same run.
#
#   bench/diagcheck_bench.sh [BUILD_DIR]     (from the repository's top; default build-bench)
#
# Builds diagcheck and the capture generator in BUILD_DIR, writes a 1 GiB
# log directory of 50 MiB capture files into a temporary directory, reads it
# once to have it in the page cache, then times ROUNDS (default 5) rounds of
# each tool, alternating, and prints the medians. The result row, the command
# and the machine go into docs/BENCHMARKS.md under "## diagcheck".
# Environment: ROUNDS, BYTES (default 1073741824), TMPDIR.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
rounds=${ROUNDS:-5}
bytes=${BYTES:-1073741824}

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target diagcheck diagcheck_gen_tool >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/diagcheck-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
logdir="$work/qxdmlog_1240205140705"
mkdir "$logdir"
"$build/diagcheck_gen" 1 "$bytes" "$work/all.qmdl"
# Cut like the capture thread's rotation: files of just over 50 MiB.
(cd "$logdir" && split -b 52428801 -d -a 3 "$work/all.qmdl" part_)
rm "$work/all.qmdl"
i=0
for part in "$logdir"/part_*; do
    mv "$part" "$logdir/$((1240205140705 + i)).qmdl"
    i=$((i + 1))
done
total=$(cat "$logdir"/*.qmdl | wc -c)
cat "$logdir"/*.qmdl >/dev/null

seconds() { # runs "$@" with output dropped, prints the wall time in seconds
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo "$start $end" | awk '{ printf "%.3f\n", ($2 - $1) / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

"$build/diagcheck" "$logdir" | head -1
: >"$work/check.txt"
: >"$work/sha.txt"
r=0
while [ "$r" -lt "$rounds" ]; do
    seconds "$build/diagcheck" "$logdir" >>"$work/check.txt"
    seconds sha256sum "$logdir"/*.qmdl >>"$work/sha.txt"
    r=$((r + 1))
done
check=$(median <"$work/check.txt")
sha=$(median <"$work/sha.txt")
mib=$(echo "$total" | awk '{ printf "%.0f", $1 / 1048576 }')
rate() { echo "$total $1" | awk '{ printf "%.0f", $1 / 1048576 / $2 }'; }
ratio=$(echo "$sha $check" | awk '{ printf "%.2f", $1 / $2 }')
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
day=$(date -u +%Y-%m-%d)

table=$(cat <<EOF
| date | capture | files | rounds | diagcheck median s | MiB/s | sha256sum median s | MiB/s | sha256sum time / diagcheck time |
| --- | --- | --- | --- | --- | --- | --- | --- | --- |
| $day | $mib MiB | $i | $rounds | $check | $(rate "$check") | $sha | $(rate "$sha") | $ratio |
EOF
)
echo "$table"

doc="$top/docs/BENCHMARKS.md"
section="$work/section.md"
cat >"$section" <<EOF
## diagcheck

\`diagcheck\` on a generated log directory ($mib MiB in $i capture files of
50 MiB, page cache warm) against \`sha256sum\` of the same files, in the same
run, rounds alternating; the figures are medians of wall time. Nearly all
of diagcheck's time goes to the shared frame codec (tools/hdlc): the check
sequence and the unescaping of each frame.

Command: \`bench/diagcheck_bench.sh\` (ROUNDS=$rounds).
Machine: $(nproc) CPUs, $cpu.

$table
EOF
mkdir -p "$top/docs"
. "$top/bench/doc_section.sh"
doc_section "$doc" "## diagcheck" "$section"
