#!/usr/bin/env bash
# backup_bench.sh: how fast a whole backup runs, against the plain copying tools.
#
# One disk (4 GiB by default, half of it allocated with random data) on the simulated host is
# backed up in full by zelvane onto the backup volume; in the same run the same source is
# copied with `cp --sparse=always` (its flat file) and `qemu-img convert -O raw` (its descriptor,
# written without the extent's trailing offset, which qemu does not accept). Then 1 percent of
# the disk is changed and zelvane backs it up incrementally. Prints the times, the ratios and
# zelvane's peak memory; checks each copy with `qemu-img compare`. Every measurement is repeated,
# the tools taking turns, and the medians are compared: page-cache write-back makes single runs
# vary by a factor of two on a virtual machine.
#
# Targets: the full backup takes no longer than qemu-img convert; the 1 percent incremental at
# most 5 percent of the full backup; peak memory at most 100 MiB.
#
# Needs root (it runs inside the mount sandbox). Environment: BENCH_DISK_GIB (4), BENCH_REPEAT (5),
# BUILD (plain), BENCH_DIR (build/bench: the data lives on disk; a tmpfs folder takes the file
# system out of the measurement). The disks are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
B=$root/build/${BUILD:-plain}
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
  rm -rf "$W/host" "$W/share" "$W/cp" "$W/qemu"
}
trap cleanup EXIT
mkdir -p "$W"/{host,share,etc,log,jobs,cp,qemu}

gib=${BENCH_DISK_GIB:-4}
reps=${BENCH_REPEAT:-5}
bytes=$((gib << 30))
storage=192.0.2.20
session=9001
vm=vm-7
name=bench
vcuser=administrator@vsphere.local
vcpass=bench-Password-1

sim_host "$vcuser" "$vcpass"
echo "making a ${gib} GiB disk, half of it random data ..."
"$B/sim/host/simhost" create-vm "$host" --vm $vm --name $name --seed 3 \
  --disk "[datastore1] $name/$name.vmdk" --capacity "${gib}G" --pieces $((gib * 512)) --piece-size 1M
"$B/sim/host/simhost" snapshot "$host" --vm $vm --snapshot snapshot-1 >"$W/snap1.txt"
src_desc=$ds/${name}/$(sed -n 's/^2000 \[datastore1\] [^/]*\///p' "$W/snap1.txt")
src_flat=${src_desc%.vmdk}-flat.vmdk

# One changed-area answer covers up to 1 GiB of the disk (BENCH_PAGE_BYTES): the simulated
# endpoint's default of 64 MiB makes the tests page, but costs a round trip per 64 MiB here.
sim_services -page-length "${BENCH_PAGE_BYTES:-1073741824}"
# The share's contents live on disk in build/bench/share.
mkdir -p "$SIM_MOUNT_ROOT/exports/$storage"
ln -s "$W/share" "$SIM_MOUNT_ROOT/exports/$storage/backup"
printf 'sim.host = %s\n' "$host" >"$W/etc/vddk.conf"
: >"$W/etc/zelvane.conf"

changeid() { grep -o '"changeId":"[^"]*"' "${1%.vmdk}.changelog.json" | tail -1 | cut -d'"' -f4; }
write_job() { # snapshot listing prevChangeId file
  local snappath
  snappath=$(sed -n 's/^2000 //p' "$2")
  cat >"$4" <<EOF
{"timestamp": "bench", "jobSessionId": $session, "userSessionId": "$("$B/sim/cli/simencrypt" bench-session)",
 "vmSessionId": "bench-vm", "concurrent": 1,
 "source": {"server": "127.0.0.1", "serverPort": $vcport, "serverThumbPrint": "$thumb", "username": "$vcuser",
            "password": "$("$B/sim/cli/simencrypt" "$vcpass")", "esxVersion": "7.0.3", "vmMoId": "$vm",
            "vmName": "$name", "snapshotId": "$1"},
 "disks": [{"label": "Hard disk 1", "sourceDeviceKey": 2000, "changeId": "$(changeid "$ds/${snappath#\[datastore1\] }")",
            "prevChangeId": "$3", "sourceUuid": "bench-disk", "sourcePath": "[datastore1] $name/$name.vmdk",
            "snapshotPath": "$snappath", "totalBytes": $bytes}],
 "transportModes": "nbdssl", "nfsInfo": {"datastore1": {"host": "$storage", "sharePath": "/backup"}},
 "vmxPath": "[datastore1] $name/$name.vmx", "vmxData": "", "localMount": true}
EOF
}

# Runs a command, prints nothing of its own; sets secs and maxkib. What earlier steps left to
# write back is written first, so that no tool pays for another's dirty pages.
measure() {
  local tf=$W/time.txt
  sync
  local t0=$EPOCHREALTIME
  /usr/bin/time -f '%M' -o "$tf" "$@" >"$W/cmd.out" 2>&1 || { cat "$W/cmd.out"; echo "failed: $*"; exit 1; }
  secs=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
  read -r maxkib <"$tf"
}
run_zelvane() {
  measure env VDDK_HOME="$B/sim/vixdisklib" VDDK_CONFIG_FILE="$W/etc/vddk.conf" QOR_ZELVANE_LOG_FOLDER="$W/log" \
    QOR_RABBITMQ_SERVER=localhost "$B/zelvane/zelvane" "$1"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

cat "$src_flat" >/dev/null  # every tool starts with the source in the page cache
write_job snapshot-1 "$W/snap1.txt" "*" "$W/jobs/full.json"
# qemu accepts the flat extent only without the trailing offset.
sed -E 's/^(RW [0-9]+ VMFS "[^"]*") 0$/\1/' "$src_desc" >"${src_desc%.vmdk}-qemu.vmdk"
copy=$W/share/$name/$name-flat.vmdk

# The three copies take turns, each into a fresh file; the medians are compared.
fulls=() cps=() qemus=() full_kib=0
for _ in $(seq "$reps"); do
  rm -rf "${W:?}/share/$name"
  run_zelvane "$W/jobs/full.json"
  fulls+=("$secs") full_kib=$((maxkib > full_kib ? maxkib : full_kib))
  rm -f "$W/cp/copy-flat.vmdk"
  measure cp --sparse=always "$src_flat" "$W/cp/copy-flat.vmdk"
  cps+=("$secs")
  rm -f "$W/qemu/copy.raw"
  measure qemu-img convert -O raw "${src_desc%.vmdk}-qemu.vmdk" "$W/qemu/copy.raw"
  qemus+=("$secs")
done
full=$(median "${fulls[@]}") cp_secs=$(median "${cps[@]}") qemu_secs=$(median "${qemus[@]}")
qemu-img compare -q -f raw -F raw "$copy" "$src_flat" && full_ok=identical || full_ok=DIFFERENT
rm -f "$W/cp/copy-flat.vmdk" "$W/qemu/copy.raw"

# 1 percent of the disk changes: 1 MiB pieces at random places. The same incremental job runs
# each time: every run copies the same changed areas over the full backup.
"$B/sim/host/simhost" change "$host" --vm $vm --pieces $((gib * 1024 / 100)) --piece-size 1M --seed 4 >/dev/null
"$B/sim/host/simhost" snapshot "$host" --vm $vm --snapshot snapshot-2 >"$W/snap2.txt"
src2=$ds/${name}/$(sed -n 's/^2000 \[datastore1\] [^/]*\///p' "$W/snap2.txt")
write_job snapshot-2 "$W/snap2.txt" "$(changeid "$src_desc")" "$W/jobs/incr.json"
cat "${src2%.vmdk}-flat.vmdk" >/dev/null
incrs=() incr_kib=0
for _ in $(seq "$reps"); do
  run_zelvane "$W/jobs/incr.json"
  incrs+=("$secs") incr_kib=$((maxkib > incr_kib ? maxkib : incr_kib))
done
incr=$(median "${incrs[@]}")
qemu-img compare -q -f raw -F raw "$copy" "${src2%.vmdk}-flat.vmdk" && incr_ok=identical || incr_ok=DIFFERENT

# What every job costs whatever it copies (start, mounts, markers, vCenter session, status
# posts): an incremental of the same snapshot with nothing changed since.
write_job snapshot-2 "$W/snap2.txt" "$(changeid "$src2")" "$W/jobs/none.json"
nones=()
for _ in $(seq "$reps"); do
  run_zelvane "$W/jobs/none.json"
  nones+=("$secs")
done
none=$(median "${nones[@]}")

echo
echo "disk: ${gib} GiB, half allocated with random data; medians of $reps runs each, under $W"
printf '%-34s %8s s   %s\n' "zelvane full backup" "$full" "copy $full_ok"
printf '%-34s %8s s\n' "cp --sparse=always (flat file)" "$cp_secs"
printf '%-34s %8s s\n' "qemu-img convert -O raw" "$qemu_secs"
printf '%-34s %8s s   %s\n' "zelvane incremental (1 percent)" "$incr" "copy $incr_ok"
printf '%-34s %8s s\n' "zelvane incremental, no change" "$none"
echo
echo "full / qemu-img convert:     $(ratio "$full" "$qemu_secs")   (target <= 1)"
echo "full / cp --sparse=always:   $(ratio "$full" "$cp_secs")"
echo "incremental / full:          $(ratio "$incr" "$full")   (target <= 0.05)"
echo "  without the per-job cost:    $(ratio "$(awk -v a="$incr" -v b="$none" 'BEGIN { print a - b }')" "$(awk -v a="$full" -v b="$none" 'BEGIN { print a - b }')")   (incremental - no change) / (full - no change)"
echo "zelvane peak memory:         full $((full_kib / 1024)) MiB, incremental $((incr_kib / 1024)) MiB   (target <= 100)"
