#!/bin/sh
# Times the checker on archives that are legal entry by entry but costly (see
# hostile_checker_archives.cpp), with /usr/bin/time -v: elapsed time, peak resident
# memory, exit status and the size of the report.
#   bench/checker_hostile.sh BUILD_DIR [--scale K]
set -eu
build=${1:?usage: bench/checker_hostile.sh BUILD_DIR [--scale K]}
shift
work="$build/bench/hostile"
"$build/bench/hostile_checker_archives" "$work" "$@"
checker="$build/verify/create_particle_hook_parity/create_particle_hook_parity"
printf '| shape | archive bytes | elapsed | peak resident | exit | report bytes |\n|---|---|---|---|---|---|\n'
for shape in hooks byte_lists overlap; do
  archive="$work/$shape/client_portal.dat"
  status=0
  TARNWICK_PORTAL_DAT="$archive" /usr/bin/time -v -o "$work/$shape.time" "$checker" > "$work/$shape.report" 2>/dev/null ||
    status=$?
  elapsed=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/$shape.time")
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/$shape.time")
  printf '| %s | %s | %s | %s KiB | %s | %s |\n' "$shape" "$(wc -c < "$archive")" "$elapsed" "$peak" "$status" \
    "$(wc -c < "$work/$shape.report")"
done
