#!/bin/sh
# Times the checker and `tarnwick test` end to end on archives that are legal entry by
# entry but costly (see hostile_checker_archives.cpp), each under /usr/bin/time -v, and
# prints one row per shape and tool: elapsed seconds, peak resident memory, the target
# and whether it is met. Exits 1 when a target is missed.
#   bench/checker_hostile.sh BUILD_DIR [--scale K]
# Targets: under 1 s and under 256 MiB; the 10.6 KB self_linked_entries and the device
# shapes under 0.1 s; the checker on byte_lists (whose report prints two byte lists of
# 32 MiB from an 8 MiB archive) under 2 s. shared_hooks (one 33 MB script of 1.68 million
# hooks named by 55 ids) and shared_byte_lists (the same two lists from one 4 MiB
# stream) under 1 s and 256 MiB like the rest. The
# device shape is the 2,560-byte device/ image behind a read-only loop device; it needs
# root, /dev/loop-control and losetup, and is skipped with a message otherwise. Build
# with -DCMAKE_BUILD_TYPE=Release and the targets create_particle_hook_parity,
# tarnwick_cli and tarnwick_hostile_checker_archives. --scale K shrinks the hooks and
# byte_lists shapes (for a quick look; the targets are for K = 1).
set -eu
build=${1:?usage: bench/checker_hostile.sh BUILD_DIR [--scale K]}
shift
work="$build/bench/hostile"
"$build/bench/hostile_checker_archives" "$work" "$@"
checker="$build/verify/create_particle_hook_parity/create_particle_hook_parity"
tool="$build/cli/tarnwick"
missed=0

device=
# shellcheck disable=SC2317  # run by the trap
detach() { if [ -n "$device" ]; then losetup -d "$device" || true; fi; }
trap detach EXIT INT TERM

# run NAME TOOL PATH TARGET_SECONDS TARGET_MIB: times one tool on one archive and prints
# its row.
run() {
  # Names of their own: sh has no local variables, and the caller's loop has its own.
  name=$1 which=$2 archive=$3 run_seconds=$4 run_memory=$5
  out="$work/$name.$which"
  status=0
  if [ "$which" = checker ]; then
    TARNWICK_PORTAL_DAT="$archive" /usr/bin/time -v -o "$out.time" "$checker" > "$out.out" 2>/dev/null || status=$?
  else
    /usr/bin/time -v -o "$out.time" "$tool" test "$archive" > "$out.out" 2>/dev/null || status=$?
  fi
  # "Elapsed (wall clock) time (h:mm:ss or m:ss): 0:00.35" in seconds.
  seconds=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$out.time" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; printf "%.2f", s }')
  kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$out.time")
  printed=$(wc -c < "$out.out")
  mib_limit=$run_memory
  target="< $run_seconds s, < $run_memory MiB"
  met=$(awk -v s="$seconds" -v st="$run_seconds" -v k="$kib" -v m="$mib_limit" \
    'BEGIN { print (s < st && k / 1024 < m) ? "yes" : "NO" }')
  [ "$met" = yes ] || missed=1
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$which" "$seconds" \
    "$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')" "$target" "$met" "exit $status, $printed bytes out"
}

printf '| shape | tool | seconds | peak RSS MiB | target | met | outcome |\n|---|---|---|---|---|---|---|\n'
for shape in many_entries self_linked_block shared_looping_nodes hooks byte_lists self_linked_entries \
  shared_hooks shared_byte_lists failing_tail; do
  archive="$work/$shape/client_portal.dat"
  seconds_target=1
  if [ "$shape" = self_linked_entries ]; then seconds_target=0.1; fi
  if [ "$shape" = byte_lists ]; then
    run "$shape" checker "$archive" 2 256
  else
    run "$shape" checker "$archive" "$seconds_target" 256
  fi
  run "$shape" tarnwick "$archive" "$seconds_target" 256
done

image="$work/device/client_portal.dat"
if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/loop-control ] || ! command -v losetup > /dev/null 2>&1; then
  echo "device: skipped (needs root, /dev/loop-control and losetup)"
elif ! device=$(losetup --find --show --read-only "$image" 2>/dev/null) || [ -z "$device" ]; then
  device=
  echo "device: skipped (no loop device could be attached)"
else
  run device checker "$device" 0.1 256
  run device tarnwick "$device" 0.1 256
fi
exit $missed
