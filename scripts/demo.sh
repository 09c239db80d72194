#!/usr/bin/env bash
# demo.sh: the main job on the simulated platform, from a fresh machine.
#
# Installs and builds what is needed, then, inside a sandbox of its own (private mount and
# network namespaces, tmpfs on /voririr and /tmp, the simulated mount helper over
# /sbin/mount.nfs and /sbin/mount.cifs, so the "NFS share" is a local folder):
#   1. makes a simulated host with one virtual machine of two sparse disks of random data;
#   2. starts the simulated vSphere endpoint (TLS, pinned thumbprint) and the status service;
#   3. runs zelvane: a full backup onto the backup volume;
#   4. writes random changes into the disks (recorded in their change logs), takes a snapshot,
#      and runs zelvane again: an incremental backup that copies only the changed areas;
#   5. shows what happened: status documents, files on the volume, bytes copied, and
#      `qemu-img compare` of every backup with its source disk;
#   6. overwrites an area holding data on each of the virtual machine's disks and runs zelvane
#      once more: a restore of the backup into the machine, after which each of its disks
#      equals its backup again (`qemu-img compare`).
# Everything it starts stops when it ends. A copy of the logs, status documents and job files
# stays in build/demo/.
#
# Needs root (namespaces, mounts). Environment: DEMO_DISK_MIB, the size of the first disk in MiB
# (default 64; the second is half of it); BUILD, the build folder under build/ (default plain).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "demo.sh: run as root (the demonstration makes mount and network namespaces and mounts)" >&2
  exit 1
fi
root=$(pwd)
flavour=${BUILD:-plain}
B=$root/build/$flavour
. scripts/simplatform.sh

if [ -z "${ZELVANE_DEMO_SANDBOXED:-}" ]; then
  sim_build
  rm -rf build/demo && mkdir -p build/demo
  exec env ZELVANE_DEMO_SANDBOXED=1 "$B/sim/cli/simsandbox" "$0" "$@"
fi

# ---- inside the sandbox from here on ----
W=/tmp/demo
out=$root/build/demo
mkdir -p "$W"/{host,etc,log,jobs}
cleanup() {
  sim_stop
  cp -r "$W/log" "$W/jobs" "$out/" 2>/dev/null || true
  cp "$W/status.jsonl" "$out/" 2>/dev/null || true
}
trap cleanup EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

disk_mib=${DEMO_DISK_MIB:-64}
storage=192.0.2.20                                  # the storage server, not this proxy
share=/backup
session=7001
restore_session=7002
vm=vm-42
name=db01
vcuser=administrator@vsphere.local
vcpass=demo-Password-1

say "Simulated host: $name ($vm) with two sparse disks of random data"
sim_host "$vcuser" "$vcpass"
"$B/sim/host/simhost" create-vm "$host" --vm $vm --name $name --seed 1 \
  --disk "[datastore1] $name/$name.vmdk" --capacity "${disk_mib}M" --pieces $((disk_mib / 2)) --piece-size 1M \
  --disk "[datastore1] $name/${name}_1.vmdk" --capacity "$((disk_mib / 2))M" --pieces $((disk_mib / 4)) --piece-size 1M
"$B/sim/host/simhost" snapshot "$host" --vm $vm --snapshot snapshot-1 --name full >"$W/snap1.txt"
cat "$W/snap1.txt"
ls -ls "$ds/$name"

say "Services: vSphere endpoint (TLS) and status service (http://localhost:8080)"
sim_services
echo "vSphere endpoint: $(cat "$W/etc/vsphere.url")   status service: $(cat "$W/etc/taz.ready")"
mkdir -p "$SIM_MOUNT_ROOT/exports/$storage$share"
echo "NFS share $storage:$share is the folder $SIM_MOUNT_ROOT/exports/$storage$share"

# The disk library's configuration and the program's, side by side.
printf 'sim.host = %s\n' "$host" >"$W/etc/vddk.conf"
printf 'transportModes = nbdssl:nbd\nuseAllocatedBlocksForIncremental = true\n' >"$W/etc/zelvane.conf"

encrypt() { "$B/sim/cli/simencrypt" "$1"; }
snapdisk() { sed -n "s/^$1 //p" "$2"; }   # datastore path of disk KEY in a snapshot listing
resolve() { local p=$1; echo "$ds/${p#\[datastore1\] }"; }
flat() { local d=$1; echo "${d%.vmdk}-flat.vmdk"; }

# The change id a snapshot disk was taken at: the last epoch of its change log.
changeid() { # key listing
  local p
  p=$(resolve "$(snapdisk "$1" "$2")")
  grep -o '"changeId":"[^"]*"' "${p%.vmdk}.changelog.json" | tail -1 | cut -d'"' -f4
}

# The members every job file here starts with, as the server writes them: job session $1, type
# $2, and the machine as the source, on snapshot $3 when given.
job_head() {
  local snap=""
  [ -n "${3:-}" ] && snap=", \"snapshotId\": \"$3\""
  cat <<EOF
  "timestamp": "$(date -u '+%Y-%m-%d %H:%M') $(($(date +%s%N) / 1000000))",
  "jobSessionId": $1,
  "type": "$2",
  "userSessionId": "$(encrypt demo-user-session)",
  "vmSessionId": "demo-vm-session",
  "concurrent": 2,
  "source": {"server": "127.0.0.1", "serverPort": $vcport, "serverThumbPrint": "$thumb",
             "username": "$vcuser", "password": "$(encrypt "$vcpass")", "esxVersion": "7.0.3",
             "vmMoId": "$vm", "vmName": "$name"$snap},
EOF
}

# Writes the job file for snapshot $1 (listing $2) into $3; with a previous listing $4 the disks
# continue from the change ids of that snapshot, as the server asks for an incremental backup.
write_job() {
  local snap=$1 listing=$2 file=$3 previous=${4:-} disks="" sep=""
  for key in 2000 2001; do
    local path snappath cid prev="*"
    if [ $key = 2000 ]; then path="[datastore1] $name/$name.vmdk"; else path="[datastore1] $name/${name}_1.vmdk"; fi
    snappath=$(snapdisk $key "$listing")
    cid=$(changeid $key "$listing")
    [ -n "$previous" ] && prev=$(changeid $key "$previous")
    disks+="$sep{\"label\":\"Hard disk $((key - 1999))\",\"sourceDeviceKey\":$key,\"changeId\":\"$cid\",\"prevChangeId\":\"$prev\",
      \"sourceUuid\":\"6000C29-demo-$key\",\"sourcePath\":\"$path\",\"snapshotPath\":\"$snappath\",
      \"totalBytes\":$(stat -c %s "$(flat "$(resolve "$path")")")}"
    sep=","
  done
  cat >"$file" <<EOF
{
$(job_head "$session" backup "$snap")
  "disks": [$disks],
  "policyName": "demo",
  "transportModes": "nbdssl:nbd",
  "nfsInfo": {"datastore1": {"host": "$storage", "sharePath": "$share"}},
  "vmxPath": "[datastore1] $name/$name.vmx",
  "vmxData": "$(printf 'displayName = "%s"\n' $name | base64 -w0)",
  "localMount": true,
  "computeDataMD5": true
}
EOF
}

failed=0
run_zelvane() { # job file
  local status=0
  VDDK_HOME=$B/sim/vixdisklib VDDK_CONFIG_FILE=$W/etc/vddk.conf QOR_ZELVANE_LOG_FOLDER=$W/log \
    QOR_RABBITMQ_SERVER=localhost API_TOKEN=demo-token "$B/zelvane/zelvane" "$1" || status=$?
  echo "zelvane exit status: $status"
  [ $status = 0 ] || failed=1
}

log=$W/log/$session/$name-$vm.log
show_run() { # first status line and first log line of this run [, log file]
  local from=$1 logfrom=$2 file=${3:-$log}
  echo "status documents posted (status, proxyStatus, percentage, changedBytes, processedBytes):"
  tail -n +"$from" "$W/status.jsonl" | grep -o '"body":"{\\"status\\":\\"[a-z]*\\",\\"proxyStatus\\":\\"[A-Z]*\\".*' |
    sed -E 's/.*\\"status\\":\\"([a-z]*)\\",\\"proxyStatus\\":\\"([A-Z]*)\\",(\\"error\\":\{[^}]*\},)?\\"percentage\\":([0-9]*),\\"totalBytes\\":[0-9]*,\\"changedBytes\\":([0-9]*),\\"processedBytes\\":([0-9]*).*/  \1 \2 \4% changed=\5 processed=\6/'
  echo "from the log:"
  tail -n +"$logfrom" "$file" |
    grep -E "Effective prevChangeId|has not been changed|was (backed up|restored) successfully|The (backup|restore) completed|The (backup|restore) job failed|Skip empty disk|blanked out" |
    sed 's/^/  /'
}

# The file of disk KEY's copy on the backup volume with the ending END (.vmdk, -flat.vmdk,
# .json): the copy keeps the disk's folder and name.
copyfile() { # key end
  if [ "$1" = 2000 ]; then echo "$SIM_MOUNT_ROOT/exports/$storage$share/$name/$name$2"
  else echo "$SIM_MOUNT_ROOT/exports/$storage$share/$name/${name}_1$2"; fi
}
livepath() { # key: datastore path of the machine's own disk
  if [ "$1" = 2000 ]; then echo "[datastore1] $name/$name.vmdk"; else echo "[datastore1] $name/${name}_1.vmdk"; fi
}

# Compares a copy with a disk of the host. A difference fails the demonstration, unless $3 is
# "expected": then the two must differ, and the line says that the difference is expected.
compare_pair() { # copy, disk of the host [, expected]
  local result status=0
  printf '  %s vs %s: ' "${1#"$SIM_MOUNT_ROOT"/exports/}" "${2#"$W"/host/}"
  result=$(qemu-img compare -f raw -F raw "$1" "$2" 2>&1) || status=$?
  if [ "${3:-}" != expected ]; then
    echo "$result"
    [ $status = 0 ] || failed=1
  elif [ $status = 1 ]; then
    echo "$result (expected: that area was overwritten)"
  else
    echo "$result (a difference was expected here: that area was overwritten)"
    failed=1
  fi
}

compare_all() { # listing of the snapshot that was backed up
  for key in 2000 2001; do
    compare_pair "$(copyfile $key -flat.vmdk)" "$(flat "$(resolve "$(snapdisk $key "$1")")")"
  done
}

# Writes the job file that restores both disks from their copies into the machine ($1): the share
# of each copy is filed under the disk's source uuid, and the copy named by its storage path.
write_restore_job() {
  local file=$1 disks="" nfs="" sep=""
  for key in 2000 2001; do
    local path rel
    path=$(livepath $key)
    rel=${path#\[datastore1\] }
    disks+="$sep{\"label\":\"Hard disk $((key - 1999))\",\"sourceDeviceKey\":$key,\"sourceUuid\":\"6000C29-demo-$key\",
      \"sourcePath\":\"$path\",\"storagePath\":\"$rel\",\"destinationPath\":\"$rel\",
      \"totalBytes\":$(stat -c %s "$(flat "$(resolve "$path")")")}"
    nfs+="$sep\"6000C29-demo-$key\": {\"host\": \"$storage\", \"sharePath\": \"$share\"}"
    sep=","
  done
  cat >"$file" <<EOF
{
$(job_head "$restore_session" restore)
  "disks": [$disks],
  "transportModes": "nbdssl:nbd",
  "nfsInfo": {$nfs}
}
EOF
}

say "Full backup (snapshot-1)"
write_job snapshot-1 "$W/snap1.txt" "$W/jobs/full.json"
run_zelvane "$W/jobs/full.json"
show_run 1 1
echo "files on the backup volume:"
(cd "$SIM_MOUNT_ROOT/exports/$storage$share" && find . -type f -printf '  %p  %s bytes (%k KiB allocated)\n' | sort)
echo "each backup against its source disk:"
compare_all "$W/snap1.txt"
lines=$(wc -l <"$W/status.jsonl")
loglines=$(wc -l <"$log")

say "Change the disks (recorded in their change logs) and take snapshot-2"
"$B/sim/host/simhost" change "$host" --vm $vm --pieces 4 --piece-size 256K --seed 2
"$B/sim/host/simhost" snapshot "$host" --vm $vm --snapshot snapshot-2 --name incremental >"$W/snap2.txt"

say "Incremental backup (snapshot-2)"
write_job snapshot-2 "$W/snap2.txt" "$W/jobs/incremental.json" "$W/snap1.txt"
run_zelvane "$W/jobs/incremental.json"
show_run $((lines + 1)) $((loglines + 1))
echo "each backup against its source disk:"
compare_all "$W/snap2.txt"
lines=$(wc -l <"$W/status.jsonl")

say "Overwrite an area holding data on each of the machine's disks"
# The first area that the copy's metadata file lists as holding data gets random bytes.
for key in 2000 2001; do
  area=$(sed -n '/"changedAreasAll"/,$p' "$(copyfile $key .json)" | tr -d ' \n' |
    grep -o '"Start":[0-9]*,"Length":[0-9]*' | head -1 | sed 's/"Start":\([0-9]*\),"Length":\([0-9]*\)/\1:\2/')
  "$B/sim/host/simhost" change "$host" --vm $vm --disk $key --area "$area" --seed $((key + 3)) >/dev/null
  echo "  disk $key: random bytes over bytes $area (start:length)"
done
echo "each backup against the machine's disk, now (they differ, as they should):"
for key in 2000 2001; do compare_pair "$(copyfile $key -flat.vmdk)" "$(flat "$(resolve "$(livepath $key)")")" expected; done

say "Restore the backup into the virtual machine"
write_restore_job "$W/jobs/restore.json"
run_zelvane "$W/jobs/restore.json"
show_run $((lines + 1)) 1 "$W/log/$restore_session/$name-$vm.log"
echo "each backup against the restored disk of the machine:"
for key in 2000 2001; do compare_pair "$(copyfile $key -flat.vmdk)" "$(flat "$(resolve "$(livepath $key)")")"; done
echo
echo "logs, status documents and job files: build/demo/"
if [ $failed != 0 ]; then
  echo "the demonstration FAILED (see above)"
  exit 1
fi
echo "both backups equal their source disks, and the restored disks equal the backups"
