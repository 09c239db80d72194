#!/usr/bin/env python3
# chain_soak.py: a long random soak of backup chains on the simulated platform (a tool; CI does
# not run it).
#
# A few virtual machines with one to three small disks live through a random sequence of guest
# writes (sector-aligned, at any place and of any size, so across chunk and piece borders),
# released areas, disk growth, snapshots and backup runs onto the backup volume: full when asked,
# incremental otherwise, with random concurrency, allocated-block narrowing, checksums and
# verification; now and then the job names an older snapshot than the last one backed up. A random
# share of the runs is damaged: a read or write error at some sector, failed closes, failed
# allocated-block queries, a locked source disk, the run killed (SIGKILL) or stopped (SIGTERM) at a
# random moment (possibly while its writes are held or its opens are slowed), or a status service
# that answers 500, is not there, or answers slowly while the run is signalled; now and then a
# fault and a signal together. Now and then (--restores, 0.25) a completed backup of the
# machine's newest snapshot is followed by a restore: the machine's disks are overwritten in
# random places and the copies restored onto them. Now and then (--moves, 0.1) a backup meets the
# volume as a user may leave it between runs: backupMetadata.json removed, cut short or replaced
# by an older one, a copy's descriptor lost, a copy's own metadata file that cannot be stored (a
# folder in its place, removed after the run), or, for a machine with several disks, a job whose
# disks traded storage paths (check 1 then follows the job's paths, and no restore follows).
#
# Restore mode (--restore-damage): most completed backups (--restores, 0.8) are followed by a
# restore, and now and then by the job that copies the machine's configuration files out of the
# backup (the backups then store all three files). A --damage share of them is damaged: a read
# error on a copy or a write error on the machine's disk at some sector (mostly one the restore
# writes), failed closes of either side, slow opens (some slower than the open's time limit), the
# machine's disk or the copy locked, the run killed or stopped at a random moment (possibly while
# its writes are held), the status service down, answering 500 or slowly, the copy's metadata
# file missing or damaged, backupMetadata.json missing or damaged, the copy cut short, changed in
# an area it lists, its descriptor damaged or its data file missing; now and then a fault and a
# signal together. The configuration-file job meets a missing source file or a folder in its
# place, an output folder holding stale files, a planted link as the folder or as a file in it, a
# folder of another user, a full file system, or a signal. Everything the soak damaged is put
# back after the run.
#
# Side-by-side mode (--side): rounds of runs side by side instead of one run at a time: in each
# round 2 to 6 runs of one job session on the one backup volume, 2 to 4 at once: the first start
# at once or a few milliseconds apart, each of the others as a run ends (as the server starts
# them): backups of different machines, now and then (--twice) the same backup job a
# second time (the run that finds its machine busy must fail at once and change nothing) and now
# and then (--restores, 0.3 of the rounds) a restore of another machine's copies. A --damage
# share of the runs is damaged: backups by disk faults, a locked source disk, failed
# allocated-block queries, slow opens, SIGKILL or SIGTERM at a random moment, restores by SIGKILL
# or SIGTERM; a share of the rounds (--status-damage) has a failing status service (down,
# answering 500 or slowly), and a share (--mount-hold) a mount that answers late so that the runs
# meet there. Restore mode and side-by-side mode do not go together.
#
# After every backup it checks:
#   1. every disk the run reports complete (its last status document, or exit status 0 when no
#      document came) has a copy on the volume equal in size and bytes to the snapshot it backed up
#      (side by side: unless a later run of the same job wrote the copy after it);
#   2. so also the first completed run after failed ones (the lines say how many failed before);
#   3. a run that exits 0 or ends "complete" has no disk that is not complete.
# After every restore:
#   4. every disk reported complete (status document, or exit status 0 without one) equals the
#      copy in what the restore writes (the areas the copy's metadata file lists in
#      "changedAreasAll", or the whole disk when it lists none) and in every sector of the copy
#      that holds anything but zeros; an undamaged restore succeeds (side by side: unless the
#      round's status service fails);
#   5. a run that exits 0 or ends "complete" has every disk complete, exit status and last
#      document agree, and damage that must fail the run (a lasting fault where the restore
#      reads or writes, a lock, a copy cut short of its areas or without its data file, a
#      failed close of a copy, opens past their time limit, no status service) fails it;
#   6. the backup volume is as it was before the run, byte for byte (no file changed, made or
#      removed; side by side: the restored machine's folder, as the round's backups write the
#      rest); so the backups after it still chain (checks 1 and 2);
#   7. a run not killed outright left no lock on the machine's disks, and one that ended by
#      itself (not by a signal's default action) no lock on its copies, no in-use marker and
#      (one run at a time; side by side that is check 10) no mount point and no mount-point lock
#      file.
# After every configuration-file job (restore mode):
#   8. a job that exits 0 copied every file it does not report failed byte for byte into its
#      folder and nothing more there, wrote through no link, made nothing else in /tmp, did not
#      change the volume and, unless killed, left nothing mounted.
# After every round (side by side), with no run left:
#   9. markers: no in-use marker of the session is left but of a run killed outright;
#  10. unmount: no run unmounted the volume while another run held its marker on it, and once
#      every run ended (none killed outright) the volume is unmounted and its folder gone;
#  11. confinement: nothing lies in a mount point's folder beneath the volume (seen through a
#      bind of /voririr without what is mounted on it), nothing else in /voririr but lock files,
#      nothing outside the share, nothing new in /tmp but the program's private disk folders,
#      nothing in a run's working folder, and nothing in its log folder but its own log;
#  12. machines: each machine's folder on the volume holds only its own files, its metadata
#      files describe its own disks only, its descriptors name its own flat files, and the
#      folder of a machine no backup of the round was for is unchanged;
#  13. twice: a run refused because its machine is busy makes no log file and posts nothing.
# After a killed run (side by side: after the round) the soak does what an administrator would:
# unmounts the volume and removes the run's markers, mount-point lock files and the locks it
# left on the machine's disks and (side by side) on its copies on the volume; besides, now and
# then it removes a copy's lock that a killed backup left, as a new user soon learns to.
#
# Run as root (it enters the project's sandbox by itself; nothing is mounted on the machine), from
# the repository, after ./scripts/build.sh plain, pinned to the cores it may use:
#
#   taskset -c 2-7 scripts/chain_soak.py [--seed N] [--minutes M] [--iterations N] [--vms N]
#       [--damage SHARE] [--stale SHARE] [--restores SHARE] [--zelvane PROGRAM] [--stop-on-break]
#       [--restore-damage | --side [--twice SHARE] [--status-damage SHARE] [--mount-hold SHARE]]
#
# Every run goes as one JSON line to build/chain_soak/<seed>/runs.jsonl (with --side each round
# also to rounds.jsonl); each break of an invariant to breaks.jsonl, with the run's job file, log
# and program output kept beside it (with --side those of every run of the round; for the first
# breaks also the machine's disks, snapshots, change logs and copies). The exit status is
# 1 when something broke. A seed always starts the same sequence of operations; the moments at
# which signals land can make later runs part ways. Everything lives in memory inside the sandbox,
# so only the last few snapshots of a machine are kept and disks stop growing at 12 MiB (8 MiB
# side by side).
import argparse
import base64
import datetime
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STORAGE = "192.0.2.20"
SHARE = "/backup"
VCUSER = "administrator@vsphere.local"
VCPASS = "soak-Password-1"
W = "/tmp/soak"
SECTOR = 512
# Damage of one run among others side by side; a failing status service is damage of a whole round.
SIDE_DAMAGE = ["readError", "writeError", "closeError", "locked", "kill", "term", "kill", "term", "queryError",
               "slowOpen"]
SIDE_RESTORE_DAMAGE = ["kill", "term"]
# How the simulated status service answers, by the damage that names it.
STATUS_MODES = {"statusDown": "down", "status500": "500", "statusSlow": "slow"}
# The modes' options, for tools that build on this one with options of their own.
MODE_DEFAULTS = {"restore_damage": False, "side": False, "restores": None, "twice": 0.25, "mount_hold": 0.2,
                 "status_damage": 0.12}


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    p.add_argument("--minutes", type=float, default=60)
    p.add_argument("--iterations", type=int, default=0, help="stop after this many backup runs (0: no limit)")
    p.add_argument("--vms", type=int, help="machines (default 3; 5 with --side)")
    p.add_argument("--build", default="plain")
    p.add_argument("--damage", type=float, default=0.5, help="share of damaged runs")
    p.add_argument("--stale", type=float, default=0.04, help="share of jobs that name an older snapshot")
    p.add_argument("--moves", type=float, default=0.1,
                   help="share of backups (one run at a time) that meet the volume changed between runs")
    p.add_argument("--zelvane", help="the program to run (default: the build's)")
    p.add_argument("--stop-on-break", action="store_true")
    p.add_argument("--restores", type=float,
                   help="share of completed backups followed by a restore (0.25; 0.8 in restore mode); "
                        "with --side: share of rounds with a restore (0.3)")
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--restore-damage", action="store_true",
                      help="restore mode: restores and configuration-file jobs after most backups, damaged as often as --damage says")
    mode.add_argument("--side", action="store_true", help="rounds of runs of one job session side by side")
    p.add_argument("--twice", type=float, default=MODE_DEFAULTS["twice"], help="--side: share of rounds with a job run twice")
    p.add_argument("--mount-hold", type=float, default=MODE_DEFAULTS["mount_hold"],
                   help="--side: share of rounds whose mount answers late")
    p.add_argument("--status-damage", type=float, default=MODE_DEFAULTS["status_damage"],
                   help="--side: share of rounds with a failing status service")
    a = p.parse_args()
    a.vms = a.vms or (5 if a.side else 3)
    return a


def sh(argv, check=True, **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), r.returncode, r.stdout))
    return r.stdout


class Soak:
    def __init__(self, a):
        self.a = a
        self.rng = random.Random(a.seed)
        self.B = os.path.join(ROOT, "build", a.build)
        self.out = os.path.join(ROOT, "build", "chain_soak", str(a.seed))
        self.session = 9000
        self.runs = 0
        self.breaks = 0
        self.stats = {}
        self.taz = None
        self.procs = []
        self.durations = []
        self.restore_durations = []
        for k, v in MODE_DEFAULTS.items():
            if not hasattr(a, k):
                setattr(a, k, v)
        if a.zelvane:
            a.zelvane = os.path.abspath(a.zelvane)  # runs start in folders of their own
        self.restores = a.restores if a.restores is not None else (
            0.3 if a.side else 0.8 if a.restore_damage else 0.25)

    # ---- the platform ----
    def start(self):
        for d in ("host", "etc", "log", "jobs", "rec"):
            os.makedirs(os.path.join(W, d), exist_ok=True)
        sh(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", W + "/etc/key.pem",
            "-out", W + "/etc/cert.pem", "-days", "1", "-subj", "/CN=vcenter.sim",
            "-addext", "subjectAltName=IP:127.0.0.1"])
        fp = sh(["openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", W + "/etc/cert.pem"])
        self.thumb = fp.strip().split("=", 1)[1]
        self.host = W + "/host/host.json"
        self.ds = W + "/host/datastore1"
        self.simhost("create-host", "--user", VCUSER, "--password", VCPASS, "--thumbprint", self.thumb,
                     "--datastore", "datastore1=" + self.ds)
        url = open(W + "/etc/vsphere.url", "w")
        v = subprocess.Popen([self.B + "/sim/vsphere/vsphere-sim", "-host", self.host, "-tlscert",
                              W + "/etc/cert.pem", "-tlskey", W + "/etc/key.pem"], stdout=url,
                             stderr=subprocess.DEVNULL)
        self.procs.append(v)
        for _ in range(500):
            if os.path.getsize(W + "/etc/vsphere.url") > 0:
                break
            time.sleep(0.02)
        u = open(W + "/etc/vsphere.url").read().strip()
        self.vcport = int(u.split(":")[2].split("/")[0])
        self.exports = os.environ["SIM_MOUNT_ROOT"] + "/exports/" + STORAGE + SHARE
        os.makedirs(self.exports, exist_ok=True)
        self.enc = {}

    def stop(self):
        self.taz_stop()
        for p in self.procs:
            p.terminate()
            p.wait()

    def taz_start(self, mode):
        self.taz_stop()
        self.record = "%s/rec/%d.jsonl" % (W, self.session)
        if mode == "down":
            return
        ready = W + "/etc/taz.ready"
        if os.path.exists(ready):
            os.remove(ready)
        argv = [self.B + "/sim/taz/taz-sim", "--http-port", "8080", "--https-port", "-1", "--record",
                self.record, "--ready-file", ready]
        if mode == "500":
            argv += ["--status", "500"]
        if mode == "slow":
            argv += ["--delay-ms", "100"]
        self.taz = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(500):
            if os.path.exists(ready):
                return
            time.sleep(0.01)
        raise RuntimeError("the status service did not start")

    def taz_stop(self):
        if self.taz:
            self.taz.terminate()
            self.taz.wait()
            self.taz = None

    def simhost(self, *args):
        return sh([self.B + "/sim/host/simhost", args[0], self.host] + list(args[1:]))

    def encrypt(self, s):
        if s not in self.enc:
            self.enc[s] = sh([self.B + "/sim/cli/simencrypt", s]).strip()
        return self.enc[s]

    def resolve(self, p):
        return self.ds + "/" + p.split("] ", 1)[1]

    @staticmethod
    def flat(desc):
        return desc[:-5] + "-flat.vmdk"

    # ---- machines ----
    def create_vms(self):
        self.vms = []
        for v in range(self.a.vms):
            name = "m%d" % v
            vm = {"moRef": "vm-%d" % (100 + v), "name": name, "disks": [], "snaps": 0, "snapshot": None,
                  "serverCid": {}, "everComplete": False, "failedSince": 0, "documents": []}
            argv = ["create-vm", "--vm", vm["moRef"], "--name", name, "--seed", str(self.rng.randrange(1 << 30))]
            for i in range(self.rng.randint(1, 3)):
                path = "[datastore1] %s/%s%s.vmdk" % (name, name, "" if i == 0 else "_%d" % i)
                cap = self.rand_capacity(self.rng.randint(1, 6) << 20)
                argv += ["--disk", path, "--key", str(2000 + i), "--capacity", str(cap),
                         "--pieces", str(self.rng.randint(0, 6)), "--piece-size", "64K"]
                vm["disks"].append({"key": 2000 + i, "path": path, "uuid": "6000C29-%s-%d" % (name, i)})
            self.simhost(*argv)
            self.vms.append(vm)

    def rand_capacity(self, around):
        # Mostly whole 64 KiB units; now and then any number of sectors.
        if self.rng.random() < 0.3:
            return around + self.rng.randrange(1, 128) * SECTOR
        return around

    def capacity(self, vm, d):
        return os.path.getsize(self.flat(self.resolve(d["path"])))

    def rand_area(self, cap, maxlen=384 << 10):
        length = self.rng.randint(1, maxlen // SECTOR) * SECTOR
        length = min(length, cap)
        start = self.rng.randrange(0, (cap - length) // SECTOR + 1) * SECTOR
        # Now and then right at a chunk or piece border, crossing it.
        if self.rng.random() < 0.3:
            border = self.rng.choice([64 << 10, 1 << 20]) * self.rng.randint(1, max(1, cap >> 16))
            s = border - self.rng.randint(1, 8) * SECTOR
            if 0 <= s and s + length <= cap:
                start = s
        return start, length

    def guest_write(self, vm):
        d = self.rng.choice(vm["disks"])
        cap = self.capacity(vm, d)
        argv = ["change", "--vm", vm["moRef"], "--disk", str(d["key"]), "--seed", str(self.rng.randrange(1 << 30))]
        for _ in range(self.rng.randint(1, 4)):
            s, l = self.rand_area(cap)
            argv += ["--area", "%d:%d" % (s, l)]
        self.simhost(*argv)
        self.count("op.write")

    def release(self, vm):
        d = self.rng.choice(vm["disks"])
        cap = self.capacity(vm, d)
        s, l = self.rand_area(cap, 1 << 20)
        self.simhost("change", "--vm", vm["moRef"], "--disk", str(d["key"]), "--release", "%d:%d" % (s, l))
        self.count("op.release")

    def grow(self, vm):
        d = self.rng.choice(vm["disks"])
        cap = self.capacity(vm, d)
        if cap > (8 if self.a.side else 12) << 20:  # disks stay small: the soak keeps everything in memory
            return self.guest_write(vm)
        new = cap + self.rng.choice([self.rng.randint(1, 16) << 16, self.rng.randint(1, 64) * SECTOR])
        argv = ["change", "--vm", vm["moRef"], "--disk", str(d["key"]), "--capacity", str(new),
                "--seed", str(self.rng.randrange(1 << 30))]
        if self.rng.random() < 0.5:  # write into the new tail as well
            argv += ["--area", "%d:%d" % (cap - SECTOR * self.rng.randint(0, 4), SECTOR * self.rng.randint(1, 64))]
            if int(argv[-1].split(":")[0]) + int(argv[-1].split(":")[1]) > new:
                argv = argv[:-2]
        self.simhost(*argv)
        self.count("op.grow")

    def snapshot(self, vm):
        vm["snaps"] += 1
        sid = "snapshot-%d" % vm["snaps"]
        listing = self.simhost("snapshot", "--vm", vm["moRef"], "--snapshot", sid)
        vm["snapshot"] = sid
        # Snapshots live in memory (the sandbox's /tmp): only the last few stay, enough for the
        # older snapshots that jobs name.
        for d in vm["disks"]:
            base = self.resolve(d["path"])[:-5] + "-snapshot-%d" % (vm["snaps"] - 5)
            for ext in (".vmdk", "-flat.vmdk", ".changelog.json"):
                if os.path.exists(base + ext):
                    os.remove(base + ext)
        for line in listing.strip().splitlines():
            key, path = line.split(" ", 1)
            for d in vm["disks"]:
                if d["key"] == int(key):
                    d["snapPath"] = path
                    log = json.load(open(self.resolve(path)[:-5] + ".changelog.json"))
                    d["snapCid"] = log["epochs"][-1]["changeId"]
        self.count("op.snapshot")

    def older_snapshot(self, vm):
        sid = "snapshot-%d" % self.rng.randint(max(1, vm["snaps"] - 3), vm["snaps"] - 1)
        host = json.load(open(self.host))
        snap = next(sn for v in host["vms"] if v["moRef"] == vm["moRef"] for sn in v["snapshots"] if sn["moRef"] == sid)
        for sd in snap["disks"]:
            for d in vm["disks"]:
                if d["key"] == sd["key"]:
                    d["snapPath"] = sd["path"]
                    log = json.load(open(self.resolve(sd["path"])[:-5] + ".changelog.json"))
                    d["snapCid"] = log["epochs"][-1]["changeId"]
        vm["snapshot"] = sid
        self.count("op.olderSnapshot")

    # ---- copies ----
    def copy_desc(self, d):
        return self.exports + "/" + d["path"].split("] ", 1)[1]

    def copy_of(self, job, i):
        """The descriptor of disk i's copy as the job places it."""
        e = job["disks"][i]
        return self.exports + "/" + e["storagePath"] if e.get("storagePath") else self.copy_desc(self.vm_disk(job, i))

    def vm_disk(self, job, i):
        return next(d for vm in self.vms if vm["moRef"] == job["source"]["vmMoId"] for d in vm["disks"]
                    if d["key"] == job["disks"][i]["sourceDeviceKey"])

    def document(self, vm):
        return "%s/%s/backupMetadata.json" % (self.exports, vm["name"])

    # ---- one backup run ----
    def backup(self, vm):
        self.session += 1
        job, opts, conf, damage = self.backup_job(vm)
        move = self.volume_move(vm, job) if self.rng.random() < self.a.moves else None
        res = self.run_job(job, conf, damage)
        if move == "diskFileBlocked":
            for i in range(len(job["disks"])):
                shutil.rmtree(self.copy_of(job, i)[:-5] + ".json", ignore_errors=True)
        if os.path.exists(self.document(vm)):
            vm["documents"] = (vm["documents"] + [open(self.document(vm), "rb").read()])[-5:]
        self.ran_backup(vm, job, opts, damage, res, follow=move != "tradedNames")

    def volume_move(self, vm, job):
        """Changes the volume (or the job) as a user may between runs; gives the move's name."""
        r = self.rng
        moves = ["documentRemoved", "documentCut", "documentOlder", "descriptorLost", "diskFileBlocked"]
        if len(vm["disks"]) > 1:
            moves.append("tradedNames")
        move = r.choice(moves)
        doc = self.document(vm)
        d = r.choice(vm["disks"])
        if move == "documentRemoved" and os.path.exists(doc):
            os.remove(doc)
        elif move == "documentCut" and os.path.exists(doc):
            os.truncate(doc, r.randrange(os.path.getsize(doc) + 1))
        elif move == "documentOlder" and vm["documents"]:
            open(doc, "wb").write(r.choice(vm["documents"]))
        elif move == "descriptorLost" and os.path.exists(self.copy_desc(d)):
            os.remove(self.copy_desc(d))
        elif move == "diskFileBlocked":
            md = self.copy_desc(d)[:-5] + ".json"
            if os.path.isfile(md):
                os.remove(md)
            os.makedirs(md + "/blocked", exist_ok=True)
        elif move == "tradedNames":
            a, b = r.sample(range(len(job["disks"])), 2)
            for i, j in ((a, b), (b, a)):
                job["disks"][i]["storagePath"] = self.copy_desc(vm["disks"][j])[len(self.exports) + 1:]
        self.count("move." + move)
        return move

    def backup_job(self, vm, kinds=None):
        """A backup job of the machine's current snapshot in the current job session: the job, its
        options, its configuration lines and its damage (of `kinds` only, when given)."""
        r = self.rng
        full = (not vm["serverCid"]) or r.random() < 0.15
        whole = r.random() < 0.05
        opts = {"full": full, "concurrent": r.randint(1, 3), "allocForIncr": r.random() < 0.6,
                "allocOptional": r.random() < 0.8, "verify": r.random() < 0.3, "md5": r.random() < 0.5,
                "safeToCleanup": r.random() < 0.8, "wholeDisk": whole}
        damage = self.pick_damage(vm, kinds) if r.random() < self.a.damage else {"kind": "none"}
        disks = []
        for d in vm["disks"]:
            cap = os.path.getsize(self.flat(self.resolve(d["snapPath"])))
            prev = "*" if full else vm["serverCid"].get(d["key"], "*")
            e = {"label": "Hard disk %d" % (d["key"] - 1999), "sourceDeviceKey": d["key"], "changeId": d["snapCid"],
                 "prevChangeId": prev, "sourceUuid": d["uuid"], "sourcePath": d["path"],
                 "snapshotPath": d["snapPath"], "totalBytes": cap}
            if whole:
                e["changedBytes"] = cap
            disks.append(e)
        job = self.job_head("backup", vm, vm["snapshot"], opts)
        job.update({"disks": disks, "policyName": "soak", "transportModes": "nbdssl:nbd",
                    "nfsInfo": {"datastore1": {"host": STORAGE, "sharePath": SHARE}},
                    "vmxPath": "[datastore1] %s/%s.vmx" % (vm["name"], vm["name"]),
                    "vmxData": base64.b64encode(b'displayName = "x"\n').decode(), "localMount": True,
                    "computeDataMD5": opts["md5"], "enableDataVerification": opts["verify"],
                    "safeToCleanup": opts["safeToCleanup"]})
        if self.a.restore_damage:  # the other two configuration files, for the configuration-file job
            for f, ext in (("vmxf", "vmxf"), ("nvram", "nvram")):
                job[f + "Path"] = "[datastore1] %s/%s.%s" % (vm["name"], vm["name"], ext)
                job[f + "Data"] = base64.b64encode(os.urandom(r.randint(0, 150 << 10))).decode()
        conf = ["transportModes = nbdssl:nbd", "diskOpenRetryTimes = 1", "diskOpenRetryInterval = 0",
                "useAllocatedBlocksForIncremental = %s" % str(opts["allocForIncr"]).lower(),
                "useAllocatedBlocksAsOptional = %s" % str(opts["allocOptional"]).lower()]
        return job, opts, conf, damage

    def ran_backup(self, vm, job, opts, damage, res, follow=True, compare=True):
        self.runs += 1
        self.count("damage." + damage["kind"])
        if damage["kind"] == "none":
            self.durations.append(res["secs"])
        self.check_backup(vm, job, opts, damage, res, follow, compare)

    def job_head(self, kind, vm, snap, opts):
        j = {"timestamp": time.strftime("%Y-%m-%d %H:%M ") + str(int(time.time() * 1000)),
             "jobSessionId": self.session, "type": kind, "userSessionId": self.encrypt("soak-user-session"),
             "vmSessionId": "soak-vm-session", "concurrent": opts.get("concurrent", 2),
             "source": {"server": "127.0.0.1", "serverPort": self.vcport, "serverThumbPrint": self.thumb,
                        "username": VCUSER, "password": self.encrypt(VCPASS), "esxVersion": "7.0.3",
                        "vmMoId": vm["moRef"], "vmName": vm["name"]}}
        if snap:
            j["source"]["snapshotId"] = snap
        return j

    def pick_damage(self, vm, kinds=None):
        r = self.rng
        kind = r.choice(kinds or ["readError", "writeError", "closeError", "locked", "kill", "term", "kill", "term",
                                  "statusDown", "status500", "statusSlow", "queryError"])
        dmg = {"kind": kind}
        d = r.choice(vm["disks"])
        cap = os.path.getsize(self.flat(self.resolve(d["snapPath"])))
        if kind in ("readError", "writeError"):
            dmg["sector"] = r.randrange(cap // SECTOR)
            dmg["once"] = r.random() < 0.3
            if kind == "readError" and r.random() < 0.7:
                dmg["faultPath"] = d["snapPath"].split("] ", 1)[1]
        elif kind == "closeError":
            if r.random() < 0.5:
                dmg["faultPath"] = r.choice([d["snapPath"].split("] ", 1)[1], "/tmp/zelvane-disk-"])
        elif kind == "locked":
            dmg["lock"] = self.resolve(d["snapPath"]) + ".lck"
        elif kind in ("kill", "term"):
            self.signal_plan(dmg)
        elif kind == "slowOpen":
            dmg["openDelay"] = round(r.uniform(0.02, 0.3), 3)
        elif kind == "statusSlow":
            self.signal_plan(dmg)
            dmg["delay"] = round(r.uniform(0, 0.8), 3)
        # Now and then a fault and a signal together.
        if kind in ("readError", "writeError", "closeError", "locked") and r.random() < 0.3:
            dmg["signal"] = r.choice(["kill", "term"])
            self.signal_plan(dmg)
        return dmg

    def signal_plan(self, dmg, durations=None):
        # Undamaged runs of this kind (`durations`; backups when not given) take about `typical`
        # seconds; a signal lands anywhere in them, or, with writes held, while the copy waits.
        r = self.rng
        dmg.setdefault("signal", r.choice(["kill", "term"]) if dmg["kind"] == "statusSlow" else dmg["kind"])
        dmg["hold"] = r.random() < 0.6
        typical = self.typical(self.durations if durations is None else durations)
        dmg["delay"] = round(r.uniform(0, 0.5 if dmg["hold"] else 1.1 * typical), 3)
        if r.random() < 0.25:
            dmg["openDelay"] = round(r.uniform(0.01, 0.2), 3)

    @staticmethod
    def typical(durations):
        return sorted(durations)[len(durations) // 2] if durations else 0.2

    def run_job(self, job, conf, damage, args=()):
        """One run alone: the status service as the damage says, the run started, driven and
        finished (see start_job, drive and finish_job)."""
        self.taz_start(STATUS_MODES.get(damage["kind"], "ok"))
        h = self.start_job(job, conf, damage, "%d" % self.session, args)
        self.drive([h])
        self.taz_stop()
        return self.finish_job(h)

    def start_job(self, job, conf, damage, name, args=()):
        """Starts the program (with `args` before the job file) on `job` with files of its own
        (job file, configuration folder, log folder, working folder) named by `name`; gives the
        handle that drive and finish_job take."""
        if "vmSessionId" in job:  # a job that reports its status; its documents are told apart by it
            job["vmSessionId"] = "soak-vm-session-" + name
        jf = "%s/jobs/%s.json" % (W, name)
        open(jf, "w").write(json.dumps(job))
        etc = "%s/etc/%s" % (W, name)
        os.makedirs(etc, exist_ok=True)
        open(etc + "/zelvane.conf", "w").write("".join(c + "\n" for c in conf if c))
        sim = ["sim.host = " + self.host]
        k = damage["kind"]
        hold = etc + "/hold"
        if os.path.exists(hold):
            os.remove(hold)
        if k in ("readError", "writeError"):
            sim.append("sim.%s = %d%s" % (k, damage["sector"], ":once" if damage["once"] else ""))
        if k == "closeError":
            sim.append("sim.closeError = true")
        if k == "queryError":
            sim.append("sim.queryError = true")
        if "faultPath" in damage:
            sim.append("sim.faultPath = " + damage["faultPath"])
        if damage.get("hold"):
            sim.append("sim.writeHoldFile = " + hold)
        if "openDelay" in damage:
            sim.append("sim.openDelay = %s" % damage["openDelay"])
        open(etc + "/vddk.conf", "w").write("\n".join(sim) + "\n")
        if k == "locked":
            os.makedirs(damage["lock"], exist_ok=True)
        logdir, cwd = "%s/log/%s" % (W, name), "%s/cwd/%s" % (W, name)
        os.makedirs(cwd, exist_ok=True)
        env = dict(os.environ, VDDK_HOME=self.B + "/sim/vixdisklib", VDDK_CONFIG_FILE=etc + "/vddk.conf",
                   QOR_ZELVANE_LOG_FOLDER=logdir, QOR_RABBITMQ_SERVER="localhost", API_TOKEN="soak-token")
        outf = open("%s/jobs/%s.out" % (W, name), "w")
        t0 = time.time()
        p = subprocess.Popen([self.a.zelvane or self.B + "/zelvane/zelvane"] + list(args) + [jf], env=env,
                             stdout=outf, stderr=subprocess.STDOUT, cwd=cwd)
        outf.close()
        return {"p": p, "job": job, "damage": damage, "name": name, "jf": jf, "out": outf.name, "hold": hold,
                "etc": etc, "logdir": logdir, "cwd": cwd, "t0": t0}

    def drive(self, handles, queued=()):
        """Sends each run its planned signal (and then lets its held writes go) at its moment, and
        waits for every run to end (at most 300 s each; then it is killed), noting when it ended.
        `queued` holds runs that start one by one as others end (rolling starts, as the server
        starts the runs of a session): each a function that starts its run and gives its handle,
        which joins `handles`."""
        queued = list(queued)
        events = sorted((h["t0"] + h["damage"]["delay"], i) for i, h in enumerate(handles) if "signal" in h["damage"])
        left = list(handles)
        while left or events:
            now = time.time()
            while events and events[0][0] <= now:
                h = handles[events.pop(0)[1]]
                if h["p"].poll() is None:
                    h["p"].send_signal(signal.SIGKILL if h["damage"]["signal"] == "kill" else signal.SIGTERM)
                    h["damage"]["signalled"] = True
                if h["damage"].get("hold"):
                    open(h["hold"], "w").close()
            for h in list(left):
                if h["p"].poll() is None and now > h["t0"] + 300:
                    h["p"].kill()
                    h["p"].wait()
                    h["damage"]["timeout"] = True
                if h["p"].poll() is not None:
                    h["status"], h["t1"] = h["p"].returncode, time.time()
                    left.remove(h)
                    if h["damage"].get("hold") and not os.path.exists(h["hold"]):
                        open(h["hold"], "w").close()
                    if queued:
                        n = queued.pop(0)()
                        handles.append(n)
                        left.append(n)
                        if "signal" in n["damage"]:
                            events = sorted(events + [(n["t0"] + n["damage"]["delay"], len(handles) - 1)])
            time.sleep(0.002)

    def finish_job(self, h):
        """What a run gave, once drive has seen it end: exit status, its status documents, files."""
        damage, job = h["damage"], h["job"]
        if damage["kind"] == "locked" and os.path.isdir(damage["lock"]):
            shutil.rmtree(damage["lock"])
        docs = []
        if "vmSessionId" in job and os.path.exists(self.record):
            for line in open(self.record):
                try:
                    req = json.loads(line)
                    body = json.loads(req.get("body") or "null")
                except ValueError:
                    continue
                if not req.get("target", "").endswith("/" + job["vmSessionId"]):
                    continue
                if isinstance(body, dict) and "disks" in body and "status" in body:
                    docs.append(body)
        logf = h["out"]  # a job without a source machine logs to its output only
        if "source" in job:
            logf = "%s/%d/%s-%s.log" % (h["logdir"], job["jobSessionId"], job["source"]["vmName"], job["source"]["vmMoId"])
        status = h["status"]
        return {"status": status if status >= 0 else 128 - status, "docs": docs, "job": h["jf"], "log": logf,
                "out": h["out"], "secs": round(h["t1"] - h["t0"], 2), "t0": h["t0"], "t1": h["t1"],
                "name": h["name"], "killed": status == -signal.SIGKILL}

    # ---- checks ----
    def compare(self, a, b, areas=None):
        """None when equal (in `areas`, byte pairs, or whole files of one size); else what differs."""
        if not os.path.exists(a):
            return "%s is missing" % a
        sa, sb = os.path.getsize(a), os.path.getsize(b)
        if areas is None and sa != sb:
            return "sizes differ: %d (copy) and %d (snapshot)" % (sa, sb)
        if areas is None:
            areas = [(0, sa)]
        with open(a, "rb") as fa, open(b, "rb") as fb:
            for start, length in areas:
                pos = start
                while pos < start + length:
                    n = min(1 << 20, start + length - pos)
                    fa.seek(pos)
                    fb.seek(pos)
                    x, y = fa.read(n), fb.read(n)
                    if x != y:
                        i = next((j for j in range(min(len(x), len(y))) if x[j] != y[j]), min(len(x), len(y)))
                        return "bytes differ first at offset %d (area %d:%d)" % (pos + i, start, length)
                    pos += n
        return None

    def compare_data(self, copy, disk):
        """None when every sector of `copy` that holds anything but zeros is equal in `disk`."""
        zero = bytes(SECTOR)
        with open(copy, "rb") as fa, open(disk, "rb") as fb:
            pos = 0
            while True:
                try:
                    pos = os.lseek(fa.fileno(), pos, os.SEEK_DATA)
                except OSError:
                    return None
                end = os.lseek(fa.fileno(), pos, os.SEEK_HOLE)
                while pos < end:
                    n = min(1 << 16, end - pos)
                    fa.seek(pos)
                    fb.seek(pos)
                    x, y = fa.read(n), fb.read(n)
                    if x != y:
                        for j in range(0, len(x), SECTOR):
                            if x[j:j + SECTOR] != zero and x[j:j + SECTOR] != y[j:j + SECTOR]:
                                return "the copy's data at offset %d is not on the disk" % (pos + j)
                    pos += n

    def disk_statuses(self, docs):
        if not docs:
            return None
        return {e.get("sourceUuid"): e.get("status") for e in docs[-1]["disks"]}

    def reported(self, vm, opts, damage, res):
        """What a backup that ended reports: (whether it succeeded, check 3's problems, the indexes
        of the disks it reports complete, its record for runs.jsonl). Complete are the disks the
        last status document says so of, or all on exit status 0 when no document came."""
        docs = res["docs"]
        final = docs[-1]["status"] if docs else None
        per = self.disk_statuses(docs)
        ok = res["status"] == 0 or final == "complete"
        problems = []
        if ok and per is not None:
            bad = {u: s for u, s in per.items() if s != "complete"}
            if bad:
                problems.append(("3", "exit %d, final status %s, but disks %s" % (res["status"], final, bad)))
        complete = [i for i, d in enumerate(vm["disks"])
                    if (per.get(d["uuid"]) == "complete" if per is not None else res["status"] == 0)]
        rec = {"run": self.runs, "session": self.session, "vm": vm["moRef"], "snapshot": vm["snapshot"],
               "opts": opts, "damage": damage, "exit": res["status"], "final": final, "disks": per,
               "failedBefore": vm["failedSince"], "secs": res["secs"]}
        return ok, problems, complete, rec

    def check_backup(self, vm, job, opts, damage, res, follow=True, compare=True):
        """Checks 1 to 3 of a backup that ended; when it completed and `follow` allows, now and
        then a restore (and in restore mode the configuration-file job) follows. `compare`:
        whether the copies are still the run's own."""
        ok, problems, complete, rec = self.reported(vm, opts, damage, res)
        for i in complete if compare else []:
            d = vm["disks"][i]
            diff = self.compare(self.flat(self.copy_of(job, i)), self.flat(self.resolve(d["snapPath"])))
            if diff:
                problems.append(("1" if vm["failedSince"] == 0 else "2",
                                 "disk %s (%s), copy of %s: %s" % (d["key"], d["path"], vm["snapshot"], diff)))
        outcome = "complete" if ok else "failed"
        self.count("outcome." + outcome)
        self.emit("runs.jsonl", rec)
        for inv, what in problems:
            self.broke(inv, what, rec, res)
        if ok and not problems:
            vm["failedSince"] = 0
            for d in vm["disks"]:
                vm["serverCid"][d["key"]] = d["snapCid"]
            vm["everComplete"] = True
            # A restore writes into the machine's disks without a trace in their change logs (the
            # simulated host records only its own changes), which is sound only while the copy
            # is the machine's newest snapshot: the writes then only undo recorded changes.
            if follow and self.rng.random() < self.restores and vm["snapshot"] == "snapshot-%d" % vm["snaps"]:
                self.restore(vm)
            if follow and self.a.restore_damage and self.rng.random() < 0.2:
                self.vm_files(vm)
        else:
            vm["failedSince"] += 1
        # A writer killed leaves the copy locked; a job that may not clean up never gets past it,
        # so the administrator removes it now and then, as a new user soon learns to.
        for d in vm["disks"]:
            lck = self.copy_desc(d) + ".lck"
            if os.path.isdir(lck) and self.rng.random() < 0.5:
                shutil.rmtree(lck)
                self.count("admin.removedStaleLock")

    # ---- restores ----
    def restore(self, vm):
        self.session += 1
        job, conf, damage, prep = self.restore_job(vm)
        self.ran_restore(vm, damage, self.run_job(job, conf, damage), prep)

    def restore_job(self, vm):
        """Scrambles the machine's disks (random data over random areas, recorded as changes) and
        gives a restore job of its copies in the current job session, its configuration lines, its
        damage (what it does to the volume or the machine already done) and what ran_restore
        takes to check the run and put things back."""
        r = self.rng
        for d in vm["disks"]:
            cap = self.capacity(vm, d)
            argv = ["change", "--vm", vm["moRef"], "--disk", str(d["key"]), "--seed", str(r.randrange(1 << 30))]
            for _ in range(r.randint(1, 5)):
                s, l = self.rand_area(cap, 1 << 20)
                argv += ["--area", "%d:%d" % (s, l)]
            self.simhost(*argv)
        disks, nfs = [], {}
        for d in vm["disks"]:
            rel = d["path"].split("] ", 1)[1]
            disks.append({"label": "Hard disk %d" % (d["key"] - 1999), "sourceDeviceKey": d["key"],
                          "sourceUuid": d["uuid"], "sourcePath": d["path"], "storagePath": rel,
                          "destinationPath": rel, "totalBytes": self.capacity(vm, d)})
            nfs[d["uuid"]] = {"host": STORAGE, "sharePath": SHARE}
        job = self.job_head("restore", vm, None, {"concurrent": r.randint(1, 3)})
        job.update({"disks": disks, "transportModes": "nbdssl:nbd", "nfsInfo": nfs})
        conf = ["transportModes = nbdssl:nbd", "diskOpenRetryTimes = 1", "diskOpenRetryInterval = 0"]
        damage = {"kind": "none"}
        if self.a.restore_damage:
            job["retryTimes"], job["retryInterval"] = r.choice([0, 0, 1]), 0
            conf.append(r.choice(["", "bufferSizeInKB = %d" % r.choice([4, 64, 300, 1024]),
                                  "bufferSectors = %d" % r.choice([1, 7, 128, 2048])]))
            if r.random() < self.a.damage:
                damage = self.pick_restore_damage(vm)
        elif self.a.side and r.random() < self.a.damage:
            damage = self.pick_restore_damage(vm, SIDE_RESTORE_DAMAGE)
        if damage.get("openTimeout"):
            conf.append("diskOpenTimeoutSec = 1")
        # What each disk's copy is and which areas a restore writes, as the volume stands for
        # this run (after the damage done to it).
        saved = self.tamper(vm, damage)
        prep = {"saved": saved, "plan": [self.restore_plan(vm, d) for d in vm["disks"]],
                "before": self.volume_state(vm)}
        return job, conf, damage, prep

    def ran_restore(self, vm, damage, res, prep):
        """Checks a restore that ended (checks 4 to 7) and puts back what its damage changed."""
        after = self.volume_state(vm)
        self.count("restore.run")
        self.count("restore.damage." + damage["kind"])
        if damage["kind"] == "none" and "status" not in damage:
            self.restore_durations.append(res["secs"])
        self.check_restore(vm, damage, res, prep["plan"], prep["before"], after)
        self.untamper(vm, damage, prep["saved"], prep["plan"])

    def restore_plan(self, vm, d):
        """The disk's copy and what a restore of it writes: its listed areas, the whole disk
        (None) when the metadata file is missing, unreadable or lists none, [] when it lists an
        empty list (the disk is skipped)."""
        copy = self.copy_desc(d)
        areas = None
        try:
            meta = json.load(open(copy[:-5] + ".json"))
            if isinstance(meta, dict) and meta.get("changedAreasAll") is not None:
                areas = [(a["Start"], a["Length"]) for a in meta["changedAreasAll"]]
        except (OSError, ValueError, KeyError, TypeError):
            areas = None
        cap = self.capacity(vm, d)
        return {"d": d, "copy": copy, "areas": areas, "cap": cap,
                "written": [(0, cap)] if areas is None else areas}

    def pick_restore_damage(self, vm, kinds=None):
        r = self.rng
        kind = r.choice(kinds or ["readError", "writeError", "closeError", "slowOpen", "lockedDisk", "lockedCopy",
                                  "kill", "term", "kill", "term", "statusDown", "status500", "statusSlow",
                                  "metaMissing", "metaCorrupt", "vmMetaDamaged", "copyCut", "copyChanged",
                                  "descCorrupt", "flatMissing"])
        dmg = {"kind": kind, "disk": r.randrange(len(vm["disks"]))}
        d = vm["disks"][dmg["disk"]]
        rel = d["path"].split("] ", 1)[1]
        # The library opens a copy through a folder of its own in /tmp (any copy), the
        # machine's disk by its datastore path.
        copy_fault, disk_fault = "/tmp/zelvane-disk-", "] " + rel
        cap = self.capacity(vm, d)
        if kind in ("readError", "writeError"):
            plan = self.restore_plan(vm, d)
            if plan["written"] and r.random() < 0.7:  # mostly where the restore writes
                s, l = r.choice(plan["written"])
                dmg["sector"] = (s + r.randrange(max(1, l))) // SECTOR
            else:
                dmg["sector"] = r.randrange(cap // SECTOR)
            dmg["once"] = r.random() < 0.3
            if r.random() < 0.7:
                dmg["faultPath"] = copy_fault if kind == "readError" else disk_fault
        elif kind == "closeError":
            if r.random() < 0.7:
                dmg["faultPath"] = r.choice([copy_fault, disk_fault])
        elif kind == "slowOpen":
            dmg["openDelay"] = round(r.uniform(0.01, 0.3), 3)
            if r.random() < 0.4:  # slower than the open's time limit
                dmg["openDelay"] = round(r.uniform(1.2, 2.0), 3)
                dmg["openTimeout"] = True
        elif kind in ("kill", "term"):
            self.signal_plan(dmg, self.restore_durations)
        elif kind == "statusSlow":
            self.signal_plan(dmg, self.restore_durations)
            dmg["delay"] = round(r.uniform(0, 0.8), 3)
        elif kind == "metaCorrupt":
            dmg["how"] = r.choice(["cut", "garbage", "null"])
        elif kind == "copyCut":
            dmg["size"] = r.randrange(0, cap)
        elif kind == "copyChanged":
            plan = self.restore_plan(vm, d)
            if plan["written"]:
                s, l = r.choice(plan["written"])
                n = r.randint(1, max(1, min(l, 256 << 10) // SECTOR)) * SECTOR
                dmg["area"] = (s + r.randrange(0, (l - min(n, l)) // SECTOR + 1) * SECTOR, min(n, l))
        if kind in ("readError", "writeError", "closeError", "lockedDisk", "lockedCopy", "copyChanged",
                    "metaMissing") and r.random() < 0.25:
            dmg["signal"] = r.choice(["kill", "term"])
            self.signal_plan(dmg, self.restore_durations)
        return dmg

    def tamper(self, vm, dmg):
        """Damages the volume or the machine for this run; gives back what to put back after it."""
        k = dmg["kind"]
        saved = {}
        if "disk" not in dmg:
            return saved
        d = vm["disks"][dmg["disk"]]
        copy = self.copy_desc(d)
        files = {"metaMissing": copy[:-5] + ".json", "metaCorrupt": copy[:-5] + ".json",
                 "vmMetaDamaged": os.path.dirname(copy) + "/backupMetadata.json", "copyCut": self.flat(copy),
                 "copyChanged": self.flat(copy), "descCorrupt": copy, "flatMissing": self.flat(copy)}
        if k in files and os.path.exists(files[k]):
            f = files[k]
            keep = "%s/saved/%d%s" % (W, len(saved), os.path.basename(f))
            os.makedirs(os.path.dirname(keep), exist_ok=True)
            sh(["cp", "--sparse=always", "--preserve=all", f, keep])
            saved[f] = keep
            if k in ("metaMissing", "flatMissing") or (k == "vmMetaDamaged" and self.rng.random() < 0.5):
                os.remove(f)
            elif k in ("metaCorrupt", "vmMetaDamaged", "descCorrupt"):
                text = open(f, "rb").read()
                how = dmg.setdefault("how", self.rng.choice(["cut", "garbage"]))
                if how == "cut":  # cut inside the text: never a whole document
                    text = text[:self.rng.randrange(max(1, len(text.rstrip())))]
                elif how == "garbage":
                    text = bytes(self.rng.randrange(256) for _ in range(self.rng.randint(1, 64))) + text
                else:
                    meta = json.loads(text)
                    meta["changedAreasAll"] = None
                    text = json.dumps(meta).encode()
                open(f, "wb").write(text)
            elif k == "copyCut":
                os.truncate(f, dmg["size"])
            elif k == "copyChanged" and "area" in dmg:
                with open(f, "r+b") as fh:
                    fh.seek(dmg["area"][0])
                    fh.write(os.urandom(dmg["area"][1]))
        if k == "lockedDisk":
            dmg["planted"] = self.resolve(d["path"]) + ".lck"
        if k == "lockedCopy":
            dmg["planted"] = copy + ".lck"
        if "planted" in dmg:
            os.makedirs(dmg["planted"], exist_ok=True)
        return saved

    def untamper(self, vm, dmg, saved, plan):
        if "planted" in dmg and os.path.isdir(dmg["planted"]):
            shutil.rmtree(dmg["planted"])
        for f, keep in saved.items():  # the copy kept, sparse as it was
            sh(["cp", "--sparse=always", "--preserve=all", keep, f])
            os.remove(keep)
        # Data a restore took from a changed copy is on the machine's disk without a trace in
        # its change log: record the area as changed, so that the next backup copies it again.
        if dmg["kind"] == "copyChanged" and "area" in dmg:
            d = vm["disks"][dmg["disk"]]
            self.simhost("change", "--vm", vm["moRef"], "--disk", str(d["key"]), "--seed",
                         str(self.rng.randrange(1 << 30)), "--area", "%d:%d" % dmg["area"])
        # A killed run leaves its marker, its mount and the machine's disks locked; the
        # administrator clears them (side by side the volume's part after the round, when no run
        # uses it any more: side_cleanup). A lock left on the machine's disks otherwise was
        # reported (check 7); it goes as well.
        if (dmg.get("signalled") or dmg.get("timeout")) and not self.a.side:
            mp = self.mount_point()
            for f in os.listdir(self.exports):
                if f.startswith(".") and f.endswith(".%d" % self.session):
                    os.remove(os.path.join(self.exports, f))
                    self.count("admin.removedMarker")
            if os.path.isdir(mp):
                self.release_mount(mp)
                self.count("admin.unmounted")
            if os.path.exists(self.mount_lock(mp)):
                os.remove(self.mount_lock(mp))
        for p in plan:
            lck = self.resolve(p["d"]["path"]) + ".lck"
            if os.path.isdir(lck):
                shutil.rmtree(lck)
                self.count("admin.removedDiskLock")

    def release_mount(self, mp):
        """Unmounts the volume (as often as it is mounted: a run killed while it mounted may have
        left it mounted more than once) and removes the mount point."""
        for _ in range(8):
            if mp not in self.mounted():
                break
            sh(["umount", "-l", mp], check=False)
        if os.path.isdir(mp):
            os.rmdir(mp)

    def mount_point(self):
        return "/voririr/voririr_%s_%s_%d" % (SHARE.replace("/", "_"), STORAGE, self.session)

    @staticmethod
    def mount_lock(mp):
        return os.path.dirname(mp) + "/." + os.path.basename(mp) + ".lock"

    @staticmethod
    def mounted():
        with open("/proc/self/mountinfo") as f:
            return [line.split()[4] for line in f]

    def volume_state(self, vm):
        """Every file and folder of the volume but the in-use markers at its root (side by side
        the machine's own folder only: the round's other runs write the rest): the machine's
        own by content, the rest by size and time."""
        state = {}
        own = os.path.join(self.exports, vm["name"])
        for top, dirs, files in os.walk(own if self.a.side else self.exports):
            for n in dirs:
                state[os.path.join(top, n)] = "dir"
            for n in files:
                f = os.path.join(top, n)
                if top == self.exports and n.startswith("."):
                    continue
                st = os.lstat(f)
                if top == own or top.startswith(own + "/"):
                    state[f] = (st.st_size, hashlib.sha1(open(f, "rb").read()).hexdigest())
                else:
                    state[f] = (st.st_size, st.st_mtime_ns)
        return state

    def check_restore(self, vm, dmg, res, plan, before, after):
        docs = res["docs"]
        final = docs[-1]["status"] if docs else None
        per = self.disk_statuses(docs)
        ended = res["status"] in (0, 1)  # not ended by a signal's default action
        killed = res["killed"]
        rec = {"restore": True, "session": self.session, "vm": vm["moRef"], "damage": dmg, "exit": res["status"],
               "final": final, "disks": per, "secs": res["secs"],
               "areas": [None if p["areas"] is None else len(p["areas"]) for p in plan]}
        self.emit("runs.jsonl", rec)
        problems = []
        ok = res["status"] == 0
        self.count("restore.outcome." + ("complete" if ok else "failed"))
        if dmg["kind"] == "none" and "status" not in dmg and not ok:
            problems.append(("4", "the undamaged restore failed (exit %d, final status %s)" % (res["status"], final)))
        # What is reported complete holds the copy's data.
        for p in plan:
            d = p["d"]
            if not (per.get(d["uuid"]) == "complete" if per is not None else ok):
                continue
            self.count("restore.check.diskComplete")
            if p["areas"] == []:
                continue
            copy, disk = self.flat(p["copy"]), self.flat(self.resolve(d["path"]))
            diff = self.compare(copy, disk, p["areas"]) or self.compare_data(copy, disk)
            if diff:
                problems.append(("4", "disk %s reported restored from the copy of %s: %s" % (d["key"], vm["snapshot"], diff)))
        # Success is reported only for a job whose every disk is complete, and exit status and
        # last status document agree.
        if per is not None and (ok or final == "complete"):
            bad = {u: s for u, s in per.items() if s != "complete"}
            if bad:
                problems.append(("5", "exit %d, final status %s, but disks %s" % (res["status"], final, bad)))
        if not killed and docs and ended and (ok != (final == "complete")):
            problems.append(("5", "exit %d but final status %s" % (res["status"], final)))
        must = self.must_fail(dmg, plan)
        if must and ok:
            problems.append(("5", "the restore reported success although %s" % must))
        if must:
            self.count("restore.check.mustFail")
        # The volume is only read.
        if before != after:
            changed = sorted(set(before) ^ set(after)) + sorted(f for f in before if f in after and before[f] != after[f])
            problems.append(("6", "the restore changed the volume: %s" % changed[:5]))
        self.count("restore.check.volume")
        # Nothing is left behind: by a run not killed outright no lock on the machine's disks, by
        # one that ended by itself nothing at all (side by side the volume's mount is the round's).
        left = []
        if not killed:
            for p in plan:
                lck = self.resolve(p["d"]["path"]) + ".lck"
                if os.path.isdir(lck) and lck != dmg.get("planted"):
                    left.append(lck)
        if ended and not killed:
            mine = "." + vm["moRef"] + "." if self.a.side else "."
            left += [f for f in os.listdir(self.exports) if f.startswith(mine) and f.endswith(".%d" % self.session)]
            mp = self.mount_point()
            if not self.a.side and os.path.exists(mp):
                left.append(mp)
            if not self.a.side and os.path.exists(self.mount_lock(mp)):
                left.append("the mount point's lock file")
            for p in plan:
                clck = p["copy"] + ".lck"
                if os.path.isdir(clck) and clck != dmg.get("planted"):
                    left.append(clck)
            self.count("restore.check.leftovers")
        if left:
            problems.append(("7", "the restore left %s" % left))
        for inv, what in problems:
            self.broke(inv, what, rec, res)

    def must_fail(self, dmg, plan):
        """Why the damage must fail the run (a reason), or None when it may succeed."""
        k = dmg["kind"]
        if k == "statusDown" or dmg.get("status") == "statusDown":
            return "the status service is not there"
        live = [p for p in plan if p["written"]]  # disks that are not skipped
        if not live:
            return None
        if "disk" not in dmg:
            return None
        p = plan[dmg["disk"]]
        hit = lambda areas, off: any(s <= off < s + l for s, l in areas)
        if k in ("readError", "writeError") and not dmg["once"]:
            for q in plan:
                if dmg.get("faultPath", "").startswith("]") and q is not p:
                    continue
                if q["written"] and hit(q["written"], dmg["sector"] * SECTOR) and dmg["sector"] * SECTOR < q["cap"]:
                    return "a %s hits sector %d of disk %s" % (k, dmg["sector"], q["d"]["key"])
        if k == "closeError" and not dmg.get("faultPath", "").startswith("]"):
            return "closing a copy fails"
        if k in ("lockedDisk", "lockedCopy", "flatMissing") and p["written"]:
            return "%s of disk %s" % (k, p["d"]["key"])
        if k == "copyCut" and p["written"] and max(s + l for s, l in p["written"]) > dmg["size"]:
            return "the copy ends at %d" % dmg["size"]
        if dmg.get("openTimeout"):
            return "opens take longer than their time limit"
        return None

    # ---- the configuration-file job ----
    def vm_files(self, vm):
        self.session += 1
        r = self.rng
        names = ["%s.%s" % (vm["name"], ext) for ext in ("vmx", "vmxf", "nvram")]
        src = os.path.join(self.exports, vm["name"])
        req = {"vmId": vm["moRef"], "jobSessionId": self.session,
               "nfsInfo": {"datastore1": {"host": STORAGE, "sharePath": SHARE}},
               "vmxPath": "[datastore1] %s/%s" % (vm["name"], names[0]),
               "vmxfPath": "[datastore1] %s/%s" % (vm["name"], names[1]),
               "nvramPath": "[datastore1] %s/%s" % (vm["name"], names[2])}
        out = "/tmp/%s-%d" % (vm["moRef"], self.session)
        decoy = "%s/decoy-%d" % (W, self.session)
        os.makedirs(decoy)
        for n in names:
            open(os.path.join(decoy, n), "w").write("decoy\n")
        kind = r.choice(["none", "none", "srcMissing", "srcFolder", "staleTarget", "linkedFolder", "linkedFile",
                         "foreignFolder", "fullDisk", "kill", "term"]) if r.random() < self.a.damage else "none"
        dmg = {"kind": kind, "file": r.randrange(3)}
        if kind in ("kill", "term"):
            dmg["signal"], dmg["delay"] = kind, round(r.uniform(0, 0.05), 3)
        victim = os.path.join(src, names[dmg["file"]])
        saved = None
        if kind in ("srcMissing", "srcFolder") and os.path.exists(victim):
            saved = victim + ".soak-saved"
            os.replace(victim, saved)
            if kind == "srcFolder":
                os.makedirs(victim)
        if kind in ("staleTarget", "linkedFile", "foreignFolder", "fullDisk"):
            os.makedirs(out)
        if kind == "staleTarget":
            for n in names:
                open(os.path.join(out, n), "wb").write(os.urandom(r.randint(0, 200 << 10)))
        elif kind == "linkedFolder":
            os.symlink(decoy, out)
        elif kind == "linkedFile":
            os.symlink(os.path.join(decoy, names[dmg["file"]]), os.path.join(out, names[dmg["file"]]))
        elif kind == "foreignFolder":
            os.chown(out, 4321, 4321)
        elif kind == "fullDisk":
            dmg["limit"] = r.choice([4096, 65536])
            sh(["mount", "-t", "tmpfs", "-o", "size=%d" % dmg["limit"], "soak-full", out])
        before = self.volume_state(vm)
        tmp_before = sorted(os.listdir("/tmp"))
        res = self.run_job(req, [], dmg, ["-g"])
        status = res["status"]
        text = open(res["out"]).read()
        rec = {"vmFiles": True, "session": self.session, "vm": vm["moRef"], "damage": dmg, "exit": status,
               "secs": res["secs"]}
        self.emit("runs.jsonl", rec)
        self.count("vmFiles.run")
        self.count("vmFiles.damage." + kind)
        problems = []
        if kind == "none" and (status != 0 or "[E] " in text):
            problems.append(("8", "the undamaged job failed (exit %d)" % status))
        if status == 0:
            # Each file it names is copied whole unless it says the copy failed.
            for n in names:
                if "Copy of file: %s/%s/%s failed" % (self.mount_point(), vm["name"], n) in text:
                    self.count("vmFiles.check.failedCopy")
                    continue
                self.count("vmFiles.check.copied")
                got, want = os.path.join(out, n), os.path.join(src, n)
                if os.path.islink(out) or os.path.islink(got) or not os.path.isfile(got):
                    problems.append(("8", "%s is not a file of the output folder, and no failure was told" % got))
                elif open(got, "rb").read() != open(want, "rb").read():
                    problems.append(("8", "%s differs from %s, and no failure was told" % (got, want)))
            extra = set(os.listdir(out)) - set(names) if os.path.isdir(out) and not os.path.islink(out) else set()
            if extra:
                problems.append(("8", "the output folder holds more: %s" % sorted(extra)))
        # Nothing written elsewhere: the decoys, /tmp, the volume; no mount left by an ended run.
        for n in names:
            if open(os.path.join(decoy, n)).read() != "decoy\n":
                problems.append(("8", "the job wrote through a link into %s" % os.path.join(decoy, n)))
        new_tmp = set(os.listdir("/tmp")) - set(tmp_before) - {os.path.basename(out)}
        if new_tmp:
            problems.append(("8", "new in /tmp: %s" % sorted(new_tmp)))
        if self.volume_state(vm) != before:
            problems.append(("8", "the job changed the volume"))
        if status in (0, 1) and os.path.exists(self.mount_point()):
            problems.append(("8", "the job left its volume mounted"))
        self.count("vmFiles.check.elsewhere")
        for inv, what in problems:
            self.broke(inv, what, rec, res)
        # Put things back.
        if kind == "fullDisk":
            sh(["umount", out])
        if saved:
            if os.path.isdir(victim):
                os.rmdir(victim)
            os.replace(saved, victim)
        if os.path.islink(out):
            os.remove(out)
        elif os.path.isdir(out):
            shutil.rmtree(out)
        shutil.rmtree(decoy)
        self.release_mount(self.mount_point())

    # ---- runs side by side ----
    def side_start(self):
        self.hostid = sh(["/usr/bin/hostid"]).strip()
        # The folder /voririr without what is mounted below it: what a run writes into a mount
        # point's folder while nothing is mounted there stays visible here.
        self.under = W + "/under"
        os.makedirs(self.under, exist_ok=True)
        sh(["mount", "--bind", "/voririr", self.under])
        self.tmp_names = set(os.listdir("/tmp"))

    def side_round(self):
        """One round: 2 to 4 runs of one job session side by side on the one volume: backups of
        different machines, now and then a second run of one of those jobs, now and then a restore
        of another machine's copies; then every check of the round."""
        r = self.rng
        self.session += 1
        # At most `together` runs at once; the others start one by one as runs end.
        together = r.randint(2, 4)
        n = r.randint(together, together + 2)
        dup = r.random() < self.a.twice
        restorable = [v for v in self.vms if v["everComplete"] and v["failedSince"] == 0
                      and v["snapshot"] == "snapshot-%d" % v["snaps"]]
        rvm = r.choice(restorable) if restorable and r.random() < self.restores else None
        nb = max(1, n - dup - (rvm is not None))
        pool = [v for v in self.vms if v is not rvm]
        r.shuffle(pool)
        runs = []  # (kind, vm, job, a backup's opts or what ran_restore takes, conf, damage)
        for vm in pool[:nb]:
            self.prepare(vm)
            job, opts, conf, damage = self.backup_job(vm, SIDE_DAMAGE)
            runs.append(("backup", vm, job, opts, conf, damage))
        if dup:
            _, vm, job, opts, conf, _ = r.choice(runs)
            damage = self.pick_damage(vm, SIDE_DAMAGE) if r.random() < self.a.damage else {"kind": "none"}
            runs.append(("again", vm, json.loads(json.dumps(job)), opts, conf, damage))
        if rvm:
            job, conf, damage, prep = self.restore_job(rvm)
            runs.append(("restore", rvm, job, prep, conf, damage))
        status = r.choice(["statusDown", "status500", "statusSlow"]) if r.random() < self.a.status_damage else "ok"
        if status != "ok":
            for run in runs:
                run[5]["status"] = status
        self.count("round.%d" % len(runs))
        self.count("round.status." + status)
        digests = {v["moRef"]: self.folder_digest(v) for v in self.vms}

        # Now and then the mount answers late, so that runs meet there.
        hold = None
        if r.random() < self.a.mount_hold:
            os.makedirs(os.environ["SIM_MOUNT_ROOT"] + "/control", exist_ok=True)
            hold = "%s/control/%s_%s.hold" % (os.environ["SIM_MOUNT_ROOT"], STORAGE, SHARE.replace("/", "_"))
            open(hold, "w").close()
            hold = threading.Timer(r.uniform(0.02, 0.4), os.remove, [hold])
            hold.start()
            self.count("round.mountHeld")
        self.taz_start(STATUS_MODES.get(status, "ok"))
        order = list(range(len(runs)))
        r.shuffle(order)
        stagger = r.random() < 0.6

        def starter(i):
            def start():
                h = self.start_job(runs[i][2], runs[i][4], runs[i][5], "%d-%d" % (self.session, i))
                h["index"] = i
                return h
            return start
        handles = []
        for k, i in enumerate(order[:together]):
            if k and stagger:
                time.sleep(r.uniform(0, 0.02))
            handles.append(starter(i)())
        self.drive(handles, [starter(i) for i in order[together:]])
        self.taz_stop()
        if hold:
            hold.join()
        results = [self.finish_job(h) for h in sorted(handles, key=lambda h: h["index"])]
        self.count("round.rolling" if len(runs) > together else "round.together")

        rec = {"round": self.session, "runs": [{"kind": k, "vm": vm["moRef"], "damage": d, "exit": res["status"],
                                                "secs": res["secs"], "refused": self.refused(res)}
                                               for (k, vm, _, _, _, d), res in zip(runs, results)], "status": status}
        self.emit("rounds.jsonl", rec)
        # Each run's own outcome, in the order they ended: the checks of a single run.
        for i in sorted(range(len(runs)), key=lambda i: results[i]["t1"]):
            kind, vm, job, opts, conf, damage = runs[i]
            res = results[i]
            if kind == "restore":
                self.ran_restore(vm, damage, res, opts)
                continue
            refused = self.refused(res)
            twin = [j for j in range(len(runs)) if j != i and runs[j][1] is vm]
            if twin:
                self.count("twice.refused" if refused else "twice.ran")
            # A later run of the same job that ran after this one ended may have changed the copy.
            later = [j for j in twin if results[j]["t1"] > res["t1"] and not self.refused(results[j])]
            self.ran_backup(vm, job, opts, damage, res, follow=False, compare=not later)
            if refused:
                self.check_refused(res, rec, results)
        self.check_round(runs, results, rec, digests)
        self.side_cleanup(runs, results)

    @staticmethod
    def refused(res):
        return open(res["out"]).read().endswith("(ebackup-vm-in-use)\n")

    def check_refused(self, res, rec, results):
        """A run refused because another run of its machine works changed nothing: it made no log
        file (the other run's would be the same file) and posted nothing."""
        if os.path.exists(res["log"]) or res["docs"]:
            self.broke("13", "a run refused for its machine's other run wrote its log (%s) or posted %d documents"
                       % (os.path.exists(res["log"]), len(res["docs"])), dict(rec, vm=None), res, results)

    @staticmethod
    def log_times(path):
        """(seconds since the epoch, text) of each line of a log."""
        out = []
        if not os.path.exists(path):
            return out
        for line in open(path, errors="replace"):
            try:
                t = datetime.datetime.strptime(line[:24], "%Y-%m-%dT%H:%M:%S.%fZ")
            except ValueError:
                continue
            out.append((t.replace(tzinfo=datetime.timezone.utc).timestamp(), line[25:].rstrip("\n")))
        return out

    def folder_digest(self, vm):
        """Names, sizes and times of what the machine's folder on the volume holds."""
        top = self.exports + "/" + vm["name"]
        out = {}
        for dirpath, dirs, files in os.walk(top):
            for n in dirs + files:
                st = os.lstat(os.path.join(dirpath, n))
                out[os.path.relpath(os.path.join(dirpath, n), top)] = (st.st_size, st.st_mtime_ns, st.st_mode)
        return out

    def own_names(self, vm):
        names = {"backupMetadata.json", vm["name"] + ".vmx"}
        for d in vm["disks"]:
            b = os.path.basename(d["path"])[:-5]
            names |= {b + ".vmdk", b + "-flat.vmdk", b + ".json", b + ".vmdk.lck"}
        return names

    def check_round(self, runs, results, rec, digests):
        problems = []
        suffix = ".%s.%d" % (self.hostid, self.session)
        backed = {vm["moRef"] for kind, vm, *_ in runs if kind != "restore"}
        killed = {vm["moRef"] for (kind, vm, *_), res in zip(runs, results) if res["killed"]}
        # Markers: only a run killed outright leaves its marker.
        for n in os.listdir(self.exports):
            if n.startswith(".") and n.endswith(suffix) and n[1:-len(suffix)] not in killed:
                problems.append(("9", "the marker %s of a run that ended is left" % n))
        # The volume goes when no run uses it any more: with no run killed, nothing is left of it.
        mp = self.mount_point()
        mounted = self.mounted()
        if not killed and (mp in mounted or os.path.lexists(mp)):
            problems.append(("10", "%s is left (%s) though every run ended" % (
                mp, "mounted %d times" % mounted.count(mp) if mp in mounted else "a folder")))
        # No run unmounts the volume while another run holds its marker on it.
        spans = []
        for (kind, vm, *_), res in zip(runs, results):
            lines = self.log_times(res["log"])
            made = [t for t, x in lines if "marker file created: " + mp + "/" in x]
            gone = [t for t, x in lines if "marker file cleaned up: " + mp + "/" in x]
            if made:
                spans.append((res["name"], made[0], gone[-1] if gone and gone[-1] >= made[-1] else res["t1"]))
            res["unmounts"] = [t for t, x in lines if x.startswith("[I] Unmounting " + mp)]
            # How often the runs took the paths where they meet.
            for what, part in (("skipUnmount", "still in progress, skip unmount"), ("remount", "Recheck found"),
                               ("foundMounted", "is already mounted"), ("unmounted", "[I] Unmounting "),
                               ("goneAlready", "is unmounted and removed already")):
                if any(part in x for t, x in lines):
                    self.count("meet." + what)
        for res in results:
            for t in res["unmounts"]:
                for name, a, b in spans:
                    if name != res["name"] and a < t < b:
                        problems.append(("10", "run %s unmounted %s at %.3f while run %s held its marker there "
                                         "(%.3f to %.3f)" % (res["name"], mp, t, name, a, b)))
        # Nothing lies in a mount point's folder beneath the volume, nor elsewhere in /voririr.
        for n in os.listdir(self.under):
            path = os.path.join(self.under, n)
            if n.startswith(".") and n.endswith(".lock") and os.path.isfile(path):
                continue
            if n.startswith("voririr_") and os.path.isdir(path) and not os.path.islink(path):
                inside = os.listdir(path)
                if inside:
                    problems.append(("11", "/voririr/%s holds %s beneath the volume" % (n, sorted(inside)[:5])))
                continue
            problems.append(("11", "/voririr holds %s" % n))
        # Nothing outside the share; in the share only markers and the machines' own files.
        for dirpath, dirs, files in os.walk(os.path.dirname(os.path.dirname(self.exports))):
            for n in dirs + files:
                path = os.path.join(dirpath, n)
                if not (path + "/").startswith(self.exports + "/") and not (self.exports + "/").startswith(path + "/"):
                    problems.append(("11", "%s lies outside the share" % path))
        names = {v["name"]: v for v in self.vms}
        for n in os.listdir(self.exports):
            if n.startswith(".") and re.match(r"^\.[^.]+\.[^.]+\.\d+$", n):
                continue
            if n not in names or not os.path.isdir(os.path.join(self.exports, n)):
                problems.append(("11", "the share holds %s" % n))
        for vm in self.vms:
            own = self.own_names(vm)
            for n in os.listdir(self.exports + "/" + vm["name"]) if os.path.isdir(self.exports + "/" + vm["name"]) else []:
                m = re.match(r"^\.(.+)\.\d+\.tmp$", n)
                if n not in own and not (m and m.group(1) in own):
                    problems.append(("12", "%s's folder holds %s" % (vm["name"], n)))
            problems += [("12", p) for p in self.check_metadata(vm)]
            if vm["moRef"] not in backed and self.folder_digest(vm) != digests[vm["moRef"]]:
                problems.append(("12", "%s's folder changed though no backup of it ran" % vm["name"]))
        # The runs wrote nothing into their working folders or beside their logs, nor in /tmp.
        for (kind, vm, job, *_), res in zip(runs, results):
            if os.listdir(os.path.join(W, "cwd", res["name"])):
                problems.append(("11", "run %s wrote into its working folder" % res["name"]))
            base = "%d/%s-%s." % (self.session, vm["name"], vm["moRef"])
            for dirpath, dirs, files in os.walk(os.path.join(W, "log", res["name"])):
                for n in files:
                    rel = os.path.relpath(os.path.join(dirpath, n), os.path.join(W, "log", res["name"]))
                    if rel not in (base + "log", base + "json", base + "prof"):
                        problems.append(("11", "run %s wrote %s into its log folder" % (res["name"], rel)))
        for n in set(os.listdir("/tmp")) - self.tmp_names:
            if not n.startswith("zelvane-disk-"):
                problems.append(("11", "/tmp/%s appeared" % n))
        self.count("round.checked")
        for inv, what in problems:
            self.broke(inv, what, dict(rec, vm=None), results[0], results)

    def check_metadata(self, vm):
        """The machine's metadata files on the volume describe its own disks only."""
        top = self.exports + "/" + vm["name"]
        uuids = {d["uuid"]: d for d in vm["disks"]}
        out = []
        docs = []
        for n in os.listdir(top) if os.path.isdir(top) else []:
            if n.endswith(".json") and not n.startswith("."):
                try:
                    docs.append((n, json.load(open(os.path.join(top, n)))))
                except ValueError as e:
                    out.append("%s/%s does not parse: %s" % (vm["name"], n, e))
        for n, doc in docs:
            entries = doc.get("disks", []) if n == "backupMetadata.json" else [doc]
            for e in entries:
                d = uuids.get(e.get("sourceUuid"))
                if d is None or e.get("sourcePath") != d["path"]:
                    out.append("%s/%s describes the disk %s (%s)" % (vm["name"], n, e.get("sourceUuid"), e.get("sourcePath")))
                elif n != "backupMetadata.json" and n != os.path.basename(d["path"])[:-5] + ".json":
                    out.append("%s/%s describes the disk %s" % (vm["name"], n, d["path"]))
        for d in vm["disks"]:
            desc = self.copy_desc(d)
            if os.path.exists(desc):
                flat = os.path.basename(self.flat(desc))
                if ('"%s"' % flat) not in open(desc, errors="replace").read():
                    out.append("%s names another extent than %s" % (desc, flat))
        return out

    def side_cleanup(self, runs, results):
        """What an administrator does after runs were killed: takes the volume down, removes their
        markers, the mount points' lock files and the locks that backups killed outright left on
        their copies; and the round's files go."""
        mp = self.mount_point()
        if os.path.isdir(mp):
            self.release_mount(mp)
            self.count("admin.unmounted")
        suffix = ".%s.%d" % (self.hostid, self.session)
        for n in os.listdir(self.exports):
            if n.endswith(suffix):
                os.remove(os.path.join(self.exports, n))
                self.count("admin.removedMarker")
        for n in os.listdir("/voririr"):
            if n.startswith(".") and n.endswith(".lock"):
                os.remove(os.path.join("/voririr", n))
        for (kind, vm, *_), res in zip(runs, results):
            if kind != "restore" and res["killed"]:
                for d in vm["disks"]:
                    lck = self.copy_desc(d) + ".lck"
                    if os.path.isdir(lck):
                        shutil.rmtree(lck)
                        self.count("admin.removedCopyLock")
        self.drop_files(results)
        open(os.environ["SIM_MOUNT_ROOT"] + "/calls.log", "w").close()

    def drop_files(self, results):
        """Removes the runs' own files (job file, output, configuration, log and working folders)
        and the status service's record of them."""
        for res in results:
            for f in (res["job"], res["out"]):
                if os.path.exists(f):
                    os.remove(f)
            for d in ("etc", "log", "cwd"):
                shutil.rmtree(os.path.join(W, d, res["name"]), ignore_errors=True)
        if os.path.exists(self.record):
            os.remove(self.record)

    # ---- bookkeeping ----
    def count(self, k):
        self.stats[k] = self.stats.get(k, 0) + 1

    def emit(self, f, rec):
        with open(os.path.join(self.out, f), "a") as fh:
            fh.write(json.dumps(rec) + "\n")

    def broke(self, inv, what, rec, res, others=()):
        self.breaks += 1
        self.count("break." + inv)
        keep = os.path.join(self.out, "break-%d" % self.breaks)
        os.makedirs(keep, exist_ok=True)
        for x in [res] + [o for o in others if o is not res]:
            for f in (x["job"], x["out"], x["log"]):
                if os.path.exists(f):
                    # Runs of a round may share a log file's name: each file goes under its run's name.
                    shutil.copy(f, os.path.join(keep, x["name"] + "-" + os.path.basename(f)) if others else keep)
        if os.path.exists(self.record):
            shutil.copy(self.record, keep)
        if self.breaks <= 3 and rec.get("vm"):  # the machine's disks, snapshots and change logs, and its copies
            vmname = next(v["name"] for v in self.vms if v["moRef"] == rec["vm"])
            for src, dst in ((self.ds + "/" + vmname, "host"), (self.exports + "/" + vmname, "copies")):
                if os.path.isdir(src):
                    shutil.copytree(src, os.path.join(keep, dst), dirs_exist_ok=True)
        rec = dict(rec, invariant=inv, what=what, kept=keep)
        self.emit("breaks.jsonl", rec)
        print("BREAK of invariant %s: %s\n  %s" % (inv, what, json.dumps(rec)), flush=True)

    def prepare(self, vm):
        """Guest activity on the machine, then mostly a new snapshot; sometimes the same one again,
        as a retried job does, or, once a newer one was backed up, an older one (a stale job the
        server hands out late)."""
        for _ in range(self.rng.randint(0, 4)):
            op = self.rng.random()
            if op < 0.6:
                self.guest_write(vm)
            elif op < 0.85:
                self.release(vm)
            else:
                self.grow(vm)
        if vm["snaps"] > 2 and self.rng.random() < self.a.stale:
            self.older_snapshot(vm)
        elif vm["failedSince"] == 0 or self.rng.random() < 0.7:
            self.snapshot(vm)

    def loop(self):
        end = time.time() + self.a.minutes * 60
        self.create_vms()
        for vm in self.vms:
            self.snapshot(vm)
        if self.a.side:
            self.side_start()
        while time.time() < end and (self.a.iterations == 0 or self.runs < self.a.iterations):
            before = self.runs
            if self.a.side:
                self.side_round()
            else:
                vm = self.rng.choice(self.vms)
                self.prepare(vm)
                self.backup(vm)
            if self.a.stop_on_break and self.breaks:
                break
            if self.runs // 25 != before // 25:
                print("runs %d breaks %d %s" % (self.runs, self.breaks, json.dumps(self.stats, sort_keys=True)), flush=True)
        print("done: runs %d breaks %d %s" % (self.runs, self.breaks, json.dumps(self.stats, sort_keys=True)), flush=True)
        self.emit("summary.json", {"runs": self.runs, "breaks": self.breaks, "stats": self.stats, "seed": self.a.seed})


def run(a, make_soak, tool, script):
    """Runs the soak that make_soak(a) gives inside the project's sandbox: outside it, script is
    started again in it (results go to build/<tool>/<seed>/). Exits 1 when something broke."""
    if os.getuid() != 0:
        sys.exit("%s.py: run as root (the sandbox makes namespaces and mounts)" % tool)
    inside = tool.upper() + "_SANDBOXED"
    if not os.environ.get(inside):
        out = os.path.join(ROOT, "build", tool, str(a.seed))
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        os.environ[inside] = "1"
        sandbox = os.path.join(ROOT, "build", a.build, "sim", "cli", "simsandbox")
        os.execv(sandbox, [sandbox, sys.executable, os.path.abspath(script)] + sys.argv[1:] + ["--seed", str(a.seed)])
    s = make_soak(a)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(2))
    s.start()
    try:
        s.loop()
    finally:
        s.stop()
    sys.exit(1 if s.breaks else 0)


def main():
    run(parse_args(), Soak, "chain_soak", __file__)

if __name__ == "__main__":
    main()
