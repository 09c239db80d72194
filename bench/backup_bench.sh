#!/usr/bin/env bash
# backup_bench.sh [single|concurrent|metadata]: how fast whole backups run, against the plain
# copying tools, and what a copy's largest metadata file costs a run.
#
# single (the default): one disk (4 GiB by default, half of it allocated with random data in
# 1 MiB pieces) on the simulated host is backed up in full by zelvane onto the backup volume; in
# the same run the same source is copied with `cp --sparse=always` (its flat file) and
# `qemu-img convert -t unsafe -O raw` (its descriptor, written without the extent's trailing
# offset, which qemu does not accept). Every tool is timed twice over: as it is, leaving its copy
# in the page cache ("no flush"), and with `sync` of its copy inside the timed command
# ("durable"); qemu-img's own flush is turned off in both, so that all three stand alike. Then 1
# percent of the disk is changed and zelvane backs it up incrementally, and a job that copies
# nothing shows what every job costs whatever it copies, split into its parts from the job's
# log: program start, each external command, the vSphere login and changed-area query, the
# status posts, and the rest.
#
# concurrent: four machines with one disk each (2 GiB by default) are backed up by four zelvane
# jobs started at once, in one job session onto one NFS volume (their in-use markers decide who
# unmounts it), against four `cp --sparse=always` of the same disks started at once, both as they
# are and durable, as above. Prints each job's time, the aggregate throughputs, the slowest job
# against the median one, a job's parts from its log as they stand when four run at once, each
# job's peak memory, and checks every copy with `qemu-img compare`.
#
# metadata: one 15 TiB disk holding 16 random 1 MiB pieces is backed up in full; then an
# incremental that finds the disk unchanged reads the copy's per-disk file and writes it again,
# once with the file as the full backup left it and once with the file at its largest: 2^20
# areas in each list, as a disk fragmented into a million runs of data has them (every start 14
# digits, as in build/plain/backup/metadata_bench; the rest of the file as the full backup wrote
# it, so that the incremental builds on the copy). Prints the two files' sizes and, for each run,
# its time and zelvane's peak memory. Target: the large file's run peaks at no more than the
# file's size plus 64 MiB.
#
# Every measurement is repeated, the tools taking turns, and the medians are compared:
# page-cache write-back makes single runs vary by a factor of two on a virtual machine, and so
# does a host that takes back the memory its guest frees (free page reporting): the next touch of
# such memory is slow, whichever program makes it. Since such delays only ever add time, the
# ratios of the fastest runs are printed as well. The load average is printed with the figures;
# on a busy machine they say little.
#
# Targets: the full backup no slower than either peer, in both columns; the 1 percent incremental
# at most 5 percent of the full backup; peak memory at most 100 MiB per job; four jobs together at
# least as fast as four cps, none slower than 1.5 times the median job.
#
# Needs root (it runs inside the mount sandbox). Environment: BENCH_DISK_GIB (4; 2 for
# concurrent; metadata's disk is always 15 TiB), BENCH_REPEAT (5), BUILD (plain), BENCH_DIR
# (build/bench: the data lives on disk; a tmpfs folder such as /dev/shm/zb takes the file system
# out of the measurement). The disks are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
B=$root/build/${BUILD:-plain}
mode=${1:-single}
case "$mode" in single | concurrent | metadata) ;; *) echo "usage: $0 [single|concurrent|metadata]" >&2; exit 2 ;; esac
. scripts/simplatform.sh

if [ -z "${ZELVANE_BENCH_SANDBOXED:-}" ]; then
  sim_build
  W=${BENCH_DIR:-$root/build/bench}
  rm -rf "$W" && mkdir -p "$W"
  exec env ZELVANE_BENCH_SANDBOXED=1 "$B/sim/cli/simsandbox" "$0" "$@"
fi

W=${BENCH_DIR:-$root/build/bench}
cleanup() {
  sim_stop
  # A volume that concurrent jobs left mounted (each of them may have mounted it, one over the
  # other).
  for m in /voririr/*; do while umount -l "$m" 2>/dev/null; do :; done; done
  rm -rf "$W/host" "$W/share" "$W/cp" "$W/qemu" "$W/small.json" "$W/big.json"
}
trap cleanup EXIT
mkdir -p "$W"/{host,share,etc,log,jobs,cp,qemu}

reps=${BENCH_REPEAT:-5}
case "$mode" in
  concurrent) gib=${BENCH_DISK_GIB:-2} njobs=4 ;;
  metadata) gib=15360 njobs=1 ;;
  *) gib=${BENCH_DISK_GIB:-4} njobs=1 ;;
esac
bytes=$((gib << 30))
# Half of each disk holds data in 1 MiB pieces; metadata's disk only 16 of them.
pieces=$((gib * 512))
if [ "$mode" = metadata ]; then pieces=16; fi
storage=192.0.2.20
session=9001
vcuser=administrator@vsphere.local
vcpass=bench-Password-1

sim_host "$vcuser" "$vcpass"
# One machine per job: vm-N named benchN with one disk of random 1 MiB pieces.
echo "making $njobs ${gib} GiB disk(s), $pieces random 1 MiB pieces on each ..."
for j in $(seq "$njobs"); do
  "$B/sim/host/simhost" create-vm "$host" --vm "vm-$j" --name "bench$j" --seed $((2 + j)) \
    --disk "[datastore1] bench$j/bench$j.vmdk" --capacity "${gib}G" --pieces "$pieces" --piece-size 1M
  "$B/sim/host/simhost" snapshot "$host" --vm "vm-$j" --snapshot snapshot-1 >"$W/snap1-$j.txt"
done
# The descriptor and the flat file of machine $1's snapshot disk as listed in $2.
snapdesc() { echo "$ds/bench$1/$(sed -n 's/^2000 \[datastore1\] [^/]*\///p' "$2")"; }
flat() { echo "${1%.vmdk}-flat.vmdk"; }

# One changed-area answer covers up to 1 GiB of the disk (BENCH_PAGE_BYTES): the simulated
# endpoint's default of 64 MiB makes the tests page, but costs a round trip per 64 MiB here; for
# metadata's disk of 15 TiB, one answer covers it all.
page=$([ "$mode" = metadata ] && echo "$bytes" || echo 1073741824)
sim_services -page-length "${BENCH_PAGE_BYTES:-$page}"
mkdir -p "$SIM_MOUNT_ROOT/exports/$storage"
ln -s "$W/share" "$SIM_MOUNT_ROOT/exports/$storage/backup"
printf 'sim.host = %s\n' "$host" >"$W/etc/vddk.conf"
: >"$W/etc/zelvane.conf"

changeid() { grep -o '"changeId":"[^"]*"' "${1%.vmdk}.changelog.json" | tail -1 | cut -d'"' -f4; }
write_job() { # machine snapshot listing prevChangeId file
  local j=$1 snappath
  snappath=$(sed -n 's/^2000 //p' "$3")
  cat >"$5" <<EOF
{"timestamp": "bench", "jobSessionId": $session, "userSessionId": "$("$B/sim/cli/simencrypt" bench-session)",
 "vmSessionId": "bench-vm$j", "concurrent": 1,
 "source": {"server": "127.0.0.1", "serverPort": $vcport, "serverThumbPrint": "$thumb", "username": "$vcuser",
            "password": "$("$B/sim/cli/simencrypt" "$vcpass")", "esxVersion": "7.0.3", "vmMoId": "vm-$j",
            "vmName": "bench$j", "snapshotId": "$2"},
 "disks": [{"label": "Hard disk 1", "sourceDeviceKey": 2000, "changeId": "$(changeid "$ds/${snappath#\[datastore1\] }")",
            "prevChangeId": "$4", "sourceUuid": "bench-disk-$j", "sourcePath": "[datastore1] bench$j/bench$j.vmdk",
            "snapshotPath": "$snappath", "totalBytes": $bytes}],
 "transportModes": "nbdssl", "nfsInfo": {"datastore1": {"host": "$storage", "sharePath": "/backup"}},
 "vmxPath": "[datastore1] bench$j/bench$j.vmx", "vmxData": "", "localMount": true}
EOF
}
# zelvane's settings travel in the environment, which cp and qemu-img ignore, so that no tool's
# timed command execs more than the tool itself.
export VDDK_HOME="$B/sim/vixdisklib" VDDK_CONFIG_FILE="$W/etc/vddk.conf" QOR_ZELVANE_LOG_FOLDER="$W/log" \
  QOR_RABBITMQ_SERVER=localhost
copy_of() { echo "$W/share/bench$1/bench$1-flat.vmdk"; }  # zelvane's copy of machine $1's disk

# `sh -c "$then_sync" FILE COMMAND...` runs COMMAND, then `sync` of FILE if it succeeded.
# shellcheck disable=SC2016
then_sync='"$@" && exec sync "$0"'

# Runs a command, prints nothing of its own; sets secs, maxkib, cpu (user and system seconds of
# the command and of every program it ran), t0 and t1 (epoch seconds). What
# earlier steps left to write back is written first, so that no tool pays for another's dirty
# pages. With SYNC_FILE set, `sync` of that file runs inside the timed command.
measure() {
  local tf=$W/time.txt
  sync
  if [ -n "${SYNC_FILE:-}" ]; then set -- sh -c "$then_sync" "$SYNC_FILE" "$@"; fi
  t0=$EPOCHREALTIME
  /usr/bin/time -f '%M %U %S' -o "$tf" "$@" >"$W/cmd.out" 2>&1 || { cat "$W/cmd.out"; echo "failed: $*"; exit 1; }
  t1=$EPOCHREALTIME
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  local usr sys
  read -r maxkib usr sys <"$tf"
  cpu=$(cpusum "$usr" "$sys")
}
cpusum() { awk -v u="$1" -v s="$2" 'BEGIN { printf "%.3f", u + s }'; }  # user + system seconds
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
fastest() { printf '%s\n' "$@" | sort -g | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
same() { qemu-img compare -q -f raw -F raw "$1" "$2" && echo identical || echo DIFFERENT; }

# The parts of one job's time, from its log (UTC time stamps to the millisecond) and the shell's
# clock around it ($1, $2): each gap between two log lines is charged to what the first line
# starts, or to what the second one reports done (the metadata files), and everything from the
# start of a disk's copy to its writer's end to the copy. Prints "part<TAB>milliseconds" lines.
#
# On a disk file system the volume shares its journal with the copies being written, so a
# metadata file's sync (and the log's, at the exit) may wait for much of the copies' data; the
# separate parts show that time. The lock wait is the time a run waits while another run of the
# session decides on, or makes, the volume's mount.
job_parts() {
  awk -v t0="$1" -v t1="$2" '
    function ms(s) { return ((substr(s, 12, 2) * 60 + substr(s, 15, 2)) * 60 + substr(s, 18, 6)) * 1000 }
    function part(line, next_line) {
      if (next_line ~ /[Mm]etadata (successfully )?stored/) return "metadata files (written, synced, renamed)"
      if (line ~ /Datastore [^ ]*, Host /) return "waiting for the volume lock (another run mounts)"
      if (line ~ /was closed successfully/) return "closing a disk (simulated disk library, file system)"
      if (line ~ /Creating mount point /) return "command mountpoint (is the volume mounted?)"
      if (line ~ /Calling .mount /) return "command mount (simulated NFS helper: sh, mount --bind)"
      if (line ~ /Command mount succeeded/) return "command hostid"
      if (line ~ /Proxy server hostid/) return "command touch (in-use marker)"
      if (line ~ /connected to local disk files/) return "command mountpoint (re-check of the volume)"
      if (line ~ /vilib url:/) return "vSphere login (TLS, two calls)"
      if (line ~ /Effective prevChangeId/) return "changed-area query (simulated endpoint answers)"
      if (line ~ /QueryAllocatedBlocks for disk/) return "allocated-block query (simulated disk library answers)"
      if (line ~ /URL for status update/) return "status posts"
      if (line ~ /Unmounting /) return "command umount"
      return "the rest of zelvane"
    }
    $2 ~ /^\[/ {
      t = ms($1)
      if (n++ == 0) { start = (t0 % 86400) * 1000; sum["program start (exec, libraries, job file, logger)"] += t - start }
      else sum[copying ? "copy (reader and writer, progress posts among them)" : part(prev, $0)] += t - last
      if ($0 ~ /Start to back up disk/) copying = 1
      if ($0 ~ /write time:/) copying = 0
      last = t; prev = $0
    }
    END {
      if (n == 0) exit 1
      sum["program exit (the log file synced and closed)"] += (t1 % 86400) * 1000 - last
      for (p in sum) printf "%s\t%.0f\n", p, sum[p]
    }' "$3"
}

# Prints the medians of a table of parts (name -> " ms ms ..."), the largest first.
show_parts() {
  local -n table=$1
  local p
  # shellcheck disable=SC2086
  for p in "${!table[@]}"; do printf '  %6s  %s\n' "$(median ${table[$p]})" "$p"; done | sort -k1,1nr
}

if [ "$mode" = metadata ]; then
  src_desc=$(snapdesc 1 "$W/snap1-1.txt")
  write_job 1 snapshot-1 "$W/snap1-1.txt" "*" "$W/jobs/full.json"
  write_job 1 snapshot-1 "$W/snap1-1.txt" "$(changeid "$src_desc")" "$W/jobs/none.json"
  echo "full backup of the 15 TiB disk ..."
  measure "$B/zelvane/zelvane" "$W/jobs/full.json"
  file=$W/share/bench1/bench1.json
  cp "$file" "$W/small.json"
  # The same file with 2^20 areas in each list, written as zelvane indents it (the lists are its
  # last members): area i starts at 10^13 + i * 4 MiB; "changedAreas" holds 4 KiB * (1 + i % 16)
  # of it, "changedAreasAll" 64 KiB * (1 + i % 32).
  awk -v n=1048576 '
    function list(name, unit, cycle, last,   i) {
      printf "    \"%s\": [\n", name
      for (i = 0; i < n; i++) {
        printf "        {\n            \"Start\": %.0f,\n            \"Length\": %.0f\n        }%s\n",
          1e13 + i * 4194304, unit * (1 + i % cycle), i < n - 1 ? "," : ""
      }
      printf "    ]%s\n", last ? "" : ","
    }
    /^    "changedAreas": / { list("changedAreas", 4096, 16, 0); list("changedAreasAll", 65536, 32, 1); printf "}"; exit }
    { print }' "$W/small.json" >"$W/big.json"
  if [ "$(grep -c '"Start"' "$W/big.json")" -ne $((2 * 1048576)) ]; then echo "the large file was not made" >&2; exit 1; fi
  all() { sed -n '/^    "changedAreasAll": /,$p' "$1"; }  # the list a run that finds the disk unchanged keeps
  size() { stat -c %s "$1"; }
  echo "unchanged incrementals: $reps rounds, the small and the large file taking turns, load average before: $(load)"

  # Each run finds the file put back as it was made, reads it and writes it again (with this
  # run's change id and no changed areas); it must build on the copy, and keep "changedAreasAll"
  # byte for byte.
  declare -A secs_of=() kib_of=()
  for _ in $(seq "$reps"); do
    for kind in small big; do
      cp "$W/$kind.json" "$file"
      rm -rf "${W:?}/log/$session"
      measure "$B/zelvane/zelvane" "$W/jobs/none.json"
      secs_of[$kind]+=" $secs" kib_of[$kind]+=" $maxkib"
      log=$W/log/$session/bench1-vm-1.log
      if ! grep -q 'has not been changed - incremental' "$log" || grep -q 'do base backup' "$log" ||
        ! cmp -s <(all "$file") <(all "$W/$kind.json"); then
        echo "the $kind file's run did not find the disk unchanged, or lost its areas; see $log" >&2
        exit 1
      fi
    done
  done

  mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
  echo
  echo "an incremental that finds a 15 TiB disk unchanged, reading its copy's per-disk file and writing it again;"
  echo "medians of $reps interleaved runs each, under $W; load average at the end: $(load) on $(nproc) CPUs"
  printf '\n%-38s %14s %10s %16s\n' "per-disk file" "bytes" "time" "zelvane peak"
  for kind in small big; do
    # shellcheck disable=SC2086
    printf '%-38s %14s %8s s %12s MiB\n' \
      "$([ $kind = small ] && echo "as the full backup wrote it" || echo "2^20 areas in each list")" \
      "$(size "$W/$kind.json")" "$(median ${secs_of[$kind]})" "$(mib "$(median ${kib_of[$kind]})")"
  done
  # shellcheck disable=SC2086
  echo "peak of the large file's runs:         $(mib "$(printf '%s\n' ${kib_of[big]} | sort -g | tail -1)") MiB," \
    "target <= file + 64 MiB = $(mib $(($(size "$W/big.json") / 1024 + 65536))) MiB"
  echo "every run's peak (KiB): small${kib_of[small]}; large${kib_of[big]}"
  exit 0
fi

if [ "$mode" = single ]; then
  src_desc=$(snapdesc 1 "$W/snap1-1.txt")
  src_flat=$(flat "$src_desc")
  cat "$src_flat" >/dev/null  # every tool starts with the source in the page cache
  write_job 1 snapshot-1 "$W/snap1-1.txt" "*" "$W/jobs/full.json"
  # qemu accepts the flat extent only without the trailing offset.
  sed -E 's/^(RW [0-9]+ VMFS "[^"]*") 0$/\1/' "$src_desc" >"${src_desc%.vmdk}-qemu.vmdk"
  copy=$(copy_of 1)
  echo "full backups: $reps rounds after one that warms up, load average before: $(load)"

  # The three copies take turns, each into a fresh file, first as they are, then durable. Round 0
  # warms up and is not counted (see the concurrent mode).
  declare -A runs=() cpus=() fparts=()
  full_kib=0
  # Adds the last measurement to runs[$1] and its CPU time to cpus[$1] from round 1 on.
  count() { if [ "$round" -gt 0 ]; then runs[$1]+=" $secs" cpus[$1]+=" $cpu"; fi; }
  for round in $(seq 0 "$reps"); do
    for col in nosync sync; do
      rm -rf "${W:?}/share/bench1" "${W:?}/log/$session"
      SYNC_FILE=$([ $col = sync ] && echo "$copy" || true) measure "$B/zelvane/zelvane" "$W/jobs/full.json"
      count zelvane.$col
      full_kib=$((maxkib > full_kib ? maxkib : full_kib))
      if [ $col = nosync ] && [ "$round" -gt 0 ]; then
        while IFS=$'\t' read -r p v; do fparts[$p]+=" $v"; done < <(job_parts "$t0" "$t1" "$W/log/$session/bench1-vm-1.log")
      fi
      rm -f "$W/cp/copy-flat.vmdk"
      SYNC_FILE=$([ $col = sync ] && echo "$W/cp/copy-flat.vmdk" || true) measure cp --sparse=always "$src_flat" "$W/cp/copy-flat.vmdk"
      count cp.$col
      rm -f "$W/qemu/copy.raw"
      SYNC_FILE=$([ $col = sync ] && echo "$W/qemu/copy.raw" || true) measure qemu-img convert -t unsafe -O raw "${src_desc%.vmdk}-qemu.vmdk" "$W/qemu/copy.raw"
      count qemu.$col
    done
  done
  full_load=$(load)
  declare -A med=() best=() medcpu=()
  for k in "${!runs[@]}"; do
    # shellcheck disable=SC2086
    med[$k]=$(median ${runs[$k]})
    # shellcheck disable=SC2086
    medcpu[$k]=$(median ${cpus[$k]})
    # shellcheck disable=SC2086
    best[$k]=$(fastest ${runs[$k]})
  done
  full_ok=$(same "$copy" "$src_flat")
  cp_ok=$(same "$W/cp/copy-flat.vmdk" "$src_flat")
  qemu_ok=$(same "$W/qemu/copy.raw" "$src_flat")
  rm -f "$W/cp/copy-flat.vmdk" "$W/qemu/copy.raw"

  # 1 percent of the disk changes: 1 MiB pieces at random places. The same incremental job runs
  # each time: every run copies the same changed areas over the full backup.
  "$B/sim/host/simhost" change "$host" --vm vm-1 --pieces $((gib * 1024 / 100)) --piece-size 1M --seed 4 >/dev/null
  "$B/sim/host/simhost" snapshot "$host" --vm vm-1 --snapshot snapshot-2 >"$W/snap2.txt"
  src2=$(snapdesc 1 "$W/snap2.txt")
  write_job 1 snapshot-2 "$W/snap2.txt" "$(changeid "$src_desc")" "$W/jobs/incr.json"
  cat "$(flat "$src2")" >/dev/null
  incrs=() incr_kib=0
  for _ in $(seq "$reps"); do
    measure "$B/zelvane/zelvane" "$W/jobs/incr.json"
    incrs+=("$secs") incr_kib=$((maxkib > incr_kib ? maxkib : incr_kib))
  done
  incr=$(median "${incrs[@]}")
  incr_ok=$(same "$copy" "$(flat "$src2")")

  # What every job costs whatever it copies (start, mounts, markers, vCenter session, status
  # posts): an incremental of the same snapshot with nothing changed since, its parts taken
  # from its own log.
  write_job 1 snapshot-2 "$W/snap2.txt" "$(changeid "$src2")" "$W/jobs/none.json"
  nones=()
  declare -A parts=()
  for _ in $(seq "$reps"); do
    rm -rf "${W:?}/log/$session"
    measure "$B/zelvane/zelvane" "$W/jobs/none.json"
    nones+=("$secs")
    while IFS=$'\t' read -r p v; do parts[$p]+=" $v"; done < <(job_parts "$t0" "$t1" "$W/log/$session/bench1-vm-1.log")
  done
  none=$(median "${nones[@]}")

  echo
  echo "disk: ${gib} GiB, half allocated with random data; medians of $reps interleaved runs each after a warm-up round, under $W"
  echo "load average: $full_load after the full backups, $(load) at the end, on $(nproc) CPUs"
  printf '\n%-40s %10s %14s   %s\n' "full backup" "no flush" "durable" "copy"
  printf '%-40s %8s s %12s s   %s\n' "zelvane" "${med[zelvane.nosync]}" "${med[zelvane.sync]}" "$full_ok"
  printf '%-40s %8s s %12s s   %s\n' "cp --sparse=always (flat file)" "${med[cp.nosync]}" "${med[cp.sync]}" "$cp_ok"
  printf '%-40s %8s s %12s s   %s\n' "qemu-img convert -t unsafe -O raw" "${med[qemu.nosync]}" "${med[qemu.sync]}" "$qemu_ok"
  printf '%-40s %10s %14s   %s\n' "zelvane / cp" "$(ratio "${med[zelvane.nosync]}" "${med[cp.nosync]}")" \
    "$(ratio "${med[zelvane.sync]}" "${med[cp.sync]}")" "(target <= 1)"
  printf '%-40s %10s %14s   %s\n' "zelvane / qemu-img" "$(ratio "${med[zelvane.nosync]}" "${med[qemu.nosync]}")" \
    "$(ratio "${med[zelvane.sync]}" "${med[qemu.sync]}")" "(target <= 1)"
  # What the host adds (see the top) only ever adds time, so the fastest runs show each tool's
  # own cost best.
  printf '%-40s %10s %14s   %s\n' "fastest runs: zelvane / cp" "$(ratio "${best[zelvane.nosync]}" "${best[cp.nosync]}")" \
    "$(ratio "${best[zelvane.sync]}" "${best[cp.sync]}")" "(zelvane ${best[zelvane.nosync]} s, ${best[zelvane.sync]} s)"
  printf '%-40s %10s %14s\n' "fastest runs: zelvane / qemu-img" "$(ratio "${best[zelvane.nosync]}" "${best[qemu.nosync]}")" \
    "$(ratio "${best[zelvane.sync]}" "${best[qemu.sync]}")"
  echo "CPU seconds (user + system of the tool and of every program it ran; medians):"
  for t in zelvane cp qemu; do printf '  %-38s %10s %14s\n' "$t" "${medcpu[$t.nosync]}" "${medcpu[$t.sync]}"; done
  echo "every run (s), in the order run:"
  for k in zelvane.nosync cp.nosync qemu.nosync zelvane.sync cp.sync qemu.sync; do printf '  %-14s%s\n' "$k" "${runs[$k]}"; done
  echo
  printf '%-40s %8s s   %s\n' "zelvane incremental (1 percent)" "$incr" "copy $incr_ok"
  printf '%-40s %8s s\n' "zelvane incremental, no change" "$none"
  echo "incremental / full:          $(ratio "$incr" "${med[zelvane.nosync]}")   (target <= 0.05)"
  echo "  without the per-job cost:    $(ratio "$(awk -v a="$incr" -v b="$none" 'BEGIN { print a - b }')" \
    "$(awk -v a="${med[zelvane.nosync]}" -v b="$none" 'BEGIN { print a - b }')")   (incremental - no change) / (full - no change)"
  echo "zelvane peak memory:         full $((full_kib / 1024)) MiB, incremental $((incr_kib / 1024)) MiB   (target <= 100)"
  echo
  echo "the full backup (no flush) by part (medians, ms; where the simulated platform answers, it says so):"
  show_parts fparts
  echo "the job that copies nothing, by part (medians, ms):"
  show_parts parts
  exit 0
fi

# concurrent: four jobs of one session onto one volume, against four cps of the same disks.
for j in $(seq "$njobs"); do
  write_job "$j" snapshot-1 "$W/snap1-$j.txt" "*" "$W/jobs/full$j.json"
  cat "$(flat "$(snapdesc "$j" "$W/snap1-$j.txt")")" >/dev/null
done
data_bytes=$((njobs * bytes / 2))
echo "concurrent backups: $njobs jobs, $reps rounds, load average before: $(load)"

# Starts the command lines $W/batch/cmd.N (N = 1..njobs) at once and waits for all; sets
# batch_secs and writes each one's seconds, peak KiB with user and system seconds, and start and
# end (epoch seconds) to $W/batch/secs.N, kib.N and span.N. With $W/batch/sync.N present, `sync` of the file it names
# runs inside that command's time.
run_batch() {
  sync
  local b0=$EPOCHREALTIME j batch=()
  for j in $(seq "$njobs"); do
    (
      # shellcheck disable=SC2046
      set -- $(cat "$W/batch/cmd.$j")
      if [ -f "$W/batch/sync.$j" ]; then set -- sh -c "$then_sync" "$(cat "$W/batch/sync.$j")" "$@"; fi
      s0=$EPOCHREALTIME
      /usr/bin/time -f '%M %U %S' -o "$W/batch/kib.$j" "$@" >"$W/batch/out.$j" 2>&1 ||
        { cat "$W/batch/out.$j"; echo "failed: $*"; exit 1; }
      s1=$EPOCHREALTIME
      awk -v a="$s0" -v b="$s1" 'BEGIN { printf "%.3f\n", b - a }' >"$W/batch/secs.$j"
      echo "$s0 $s1" >"$W/batch/span.$j"
    ) &
    batch+=($!)
  done
  for j in "${batch[@]}"; do wait "$j"; done
  batch_secs=$(awk -v a="$b0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
}
# Adds the last batch to the figures of tool $1 (zelvane or cp) in column $2 (nosync or sync)
# from round 1 on: the batch's time, its jobs' times and CPU times, and the slowest against the
# median job; and for zelvane without flush, each job's parts from its log.
declare -A agg=() each=() worst=() cpus=() cparts=()
peak=0
count_batch() {
  local j secs=() kib usr sys
  for j in $(seq "$njobs"); do
    secs+=("$(cat "$W/batch/secs.$j")")
    read -r kib usr sys <"$W/batch/kib.$j"
    if [ "$1" = zelvane ]; then peak=$((kib > peak ? kib : peak)); fi
    if [ "$round" -gt 0 ]; then cpus[$1.$2]+=" $(cpusum "$usr" "$sys")"; fi
  done
  if [ "$round" -gt 0 ]; then
    agg[$1.$2]+=" $batch_secs"
    each[$1.$2]+="[${secs[*]}] "
    worst[$1.$2]+=" $(ratio "$(printf '%s\n' "${secs[@]}" | sort -g | tail -1)" "$(median "${secs[@]}")")"
    if [ "$1.$2" = zelvane.nosync ]; then
      local p v s0 s1
      for j in $(seq "$njobs"); do
        read -r s0 s1 <"$W/batch/span.$j"
        while IFS=$'\t' read -r p v; do cparts[$p]+=" $v"; done < <(job_parts "$s0" "$s1" "$W/log/$session/bench$j-vm-$j.log")
      done
    fi
  fi
}
mkdir -p "$W/batch"
# Round 0 warms up and is not counted: a virtual machine's first touch of memory that it has not
# used yet is slow, and whichever tool ran first would pay for it. In each round both tools run
# as they are ("no flush"), then with `sync` of each copy inside each command's time ("durable").
for round in $(seq 0 "$reps"); do
  for col in nosync sync; do
    rm -rf "${W:?}"/share/bench* "$W"/batch/sync.* "${W:?}/log/$session"
    for j in $(seq "$njobs"); do
      echo "$B/zelvane/zelvane $W/jobs/full$j.json" >"$W/batch/cmd.$j"
      if [ $col = sync ]; then copy_of "$j" >"$W/batch/sync.$j"; fi
    done
    run_batch
    count_batch zelvane $col
    rm -f "$W"/cp/copy* "$W"/batch/sync.*
    for j in $(seq "$njobs"); do
      echo "cp --sparse=always $(flat "$(snapdesc "$j" "$W/snap1-$j.txt")") $W/cp/copy$j-flat.vmdk" >"$W/batch/cmd.$j"
      if [ $col = sync ]; then echo "$W/cp/copy$j-flat.vmdk" >"$W/batch/sync.$j"; fi
    done
    run_batch
    count_batch cp $col
  done
done
oks=()
for j in $(seq "$njobs"); do
  src=$(flat "$(snapdesc "$j" "$W/snap1-$j.txt")")
  oks+=("zelvane $j $(same "$(copy_of "$j")" "$src"), cp $j $(same "$W/cp/copy$j-flat.vmdk" "$src")")
done
left=$(ls -A "$W/share" | grep -c '^\.vm-' || true)
rm -f "$W"/cp/copy*

mib() { awk -v b="$data_bytes" -v s="$1" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
echo
echo "$njobs disks of ${gib} GiB, half allocated with random data ($((data_bytes >> 20)) MiB of data in all);"
echo "medians of $reps interleaved rounds after one that warms up, under $W; load average at the end: $(load) on $(nproc) CPUs"
# shellcheck disable=SC2086
for col in nosync sync; do
  z=$(median ${agg[zelvane.$col]}) c=$(median ${agg[cp.$col]})
  zf=$(fastest ${agg[zelvane.$col]}) cf=$(fastest ${agg[cp.$col]})
  echo
  if [ $col = nosync ]; then echo "no flush (copies left in the page cache):"; else echo "durable (sync of each copy inside each command's time):"; fi
  printf '%-44s %8s s   %6s MiB/s\n' "$njobs zelvane jobs at once (one session)" "$z" "$(mib "$z")"
  printf '%-44s %8s s   %6s MiB/s\n' "$njobs cp --sparse=always at once" "$c" "$(mib "$c")"
  echo "aggregate throughput zelvane / cp:     $(ratio "$c" "$z")   (target >= 1)"
  echo "  fastest rounds:                      $(ratio "$cf" "$zf")   (zelvane $zf s, cp $cf s)"
  echo "job times per round (s):               ${each[zelvane.$col]}"
  echo "cp times per round (s):                ${each[cp.$col]}"
  echo "slowest job / median job per round:   ${worst[zelvane.$col]}   (target <= 1.5)"
  echo "slowest cp / median cp per round:     ${worst[cp.$col]}   (for comparison)"
  echo "CPU seconds per job / per cp:          $(median ${cpus[zelvane.$col]}) / $(median ${cpus[cp.$col]})   (user + system, with every program each ran; medians)"
done
echo
echo "a job without flush by part (medians over every job of every round, ms):"
show_parts cparts
echo "peak memory of any job:                $((peak / 1024)) MiB   (target <= 100)"
echo "in-use markers left on the volume:     $left"
printf 'copies: %s\n' "${oks[@]}"
