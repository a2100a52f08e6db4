# Sourced by the benchmark scripts. doc_section DOC HEADING FILE: puts FILE in
# DOC as the section that begins with the line HEADING (up to the next "## "
# heading), in place of the one there, or at the end; the other sections stay.
doc_section() {
    doc=$1 heading=$2 section=$3
    [ -f "$doc" ] || printf '# Benchmarks\n' >"$doc"
    awk -v section="$section" -v heading="$heading" '
        /^## / { skip = ($0 == heading) }
        skip && !done { while ((getline line < section) > 0) print line; print ""; done = 1 }
        !skip { print }
        END { if (!done) { print ""; while ((getline line < section) > 0) print line } }
    ' "$doc" >"$doc.new"
    mv "$doc.new" "$doc"
    echo "written to docs/BENCHMARKS.md"
}
