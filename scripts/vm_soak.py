#!/usr/bin/env python3
# vm_soak.py: a long random soak of backups into another virtual machine's disks on the simulated
# platform (a tool; CI does not run it). It reuses chain_soak.py's platform, machines, guest
# writes, snapshots, damage and status reading; only the destination differs.
#
# A few source machines with one to three small disks live through random guest writes, released
# areas, growth and snapshots. Each has a destination machine on the same host, made with disks of
# the source disks' sizes that hold data of their own. Backup runs ("localMount": false) copy the
# source's snapshot into the destination's disks: full when asked, incremental otherwise, with
# random concurrency, allocated-block narrowing, checksums and now and then verification; now and
# then the job names an older snapshot than the last one. Before each run the server grows every
# destination disk to the size of the snapshot's disk (a disk never shrinks, so a job for an older
# snapshot may find its destination longer). A random share of the runs is damaged: a read error
# on the source, a write error on the destination, failed closes on either side, a locked
# destination (or source) disk, failed allocated-block queries, slow opens, a destination disk the
# server grew too far or not enough, the run killed (SIGKILL) or stopped (SIGTERM) at a random
# moment (possibly while its writes are held), or a status service that answers 500, is not there,
# or answers slowly while the run is signalled.
#
# What the server passes as "prevChangeId" (the assumption the soak drives by): the program keeps
# nothing for a destination machine, so the server works it out from what the runs reported, as
# the metadata merge does on a backup volume: per disk, the change id of the snapshot of the last
# run whose last status document (or exit status 0 when no document came) reported the disk
# complete; "*" when there is none, and for a full run. A disk that a run left unfinished (not
# reported complete) may hold data of that run's snapshot in any area that run planned. A later
# job from the last complete change id copies those areas again only when they changed since that
# change id up to its own snapshot, which holds when the unfinished run's snapshot lies between
# the last complete run's snapshot and the job's. When it does not (a job for an OLDER snapshot
# than the unfinished run's, or an unfinished run for a snapshot older than the last complete one:
# a stale job, which copies the whole disk), the server asks for a base backup of that disk
# (--naive-server drops this rule, to show what then happens).
#
# After every run it checks:
#   1. every disk the run reports complete (last status document, or exit status 0 when no
#      document came) left the destination disk equal in size and bytes to the snapshot's disk;
#      where the server left the destination of another size (an older snapshot's job, or the
#      damage), equal as far as both reach, and the snapshot holds only zeros past a shorter one;
#   2. so also the first completed run after failed ones (the lines say how many failed before);
#   3. a run that exits 0 or ends "complete" has no disk that is not complete;
#   5. the snapshot's disks, and the source machine's own disks, are not written by the run;
#      (4, restores checked against the copies, is the chain soak's alone)
#   6. nothing of the copy lands on the backup volume.
#
# Run as root (it enters the project's sandbox by itself; nothing is mounted on the machine), from
# the repository, after ./scripts/build.sh plain, pinned to the cores it may use:
#
#   taskset -c 2,3 scripts/vm_soak.py [--seed N] [--minutes M] [--iterations N] [--vms N]
#       [--damage SHARE] [--stale SHARE] [--naive-server] [--zelvane PROGRAM] [--stop-on-break]
#
# Every run goes as one JSON line to build/vm_soak/<seed>/runs.jsonl; each break to breaks.jsonl,
# with the run's job file, log and program output kept beside it (for the first breaks also the
# source and destination machines' disks). The exit status is 1 when something broke. Everything
# lives in memory inside the sandbox; the files of runs that broke nothing are removed.
import hashlib
import os
import shutil
import sys

sys.dont_write_bytecode = True  # no cache folder beside the scripts
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chain_soak as cs  # noqa: E402

SECTOR = cs.SECTOR


def parse_args():
    p = cs.argparse.ArgumentParser()
    p.add_argument("--seed", type=int, default=int(cs.time.time()) % 100000)
    p.add_argument("--minutes", type=float, default=60)
    p.add_argument("--iterations", type=int, default=0, help="stop after this many backup runs (0: no limit)")
    p.add_argument("--vms", type=int, default=3)
    p.add_argument("--build", default="plain")
    p.add_argument("--damage", type=float, default=0.5, help="share of damaged runs")
    p.add_argument("--stale", type=float, default=0.06, help="share of jobs that name an older snapshot")
    p.add_argument("--naive-server", action="store_true",
                   help="no base backup for a job older than an unfinished run (see the header)")
    p.add_argument("--zelvane", help="the program to run (default: the build's)")
    p.add_argument("--stop-on-break", action="store_true")
    return p.parse_args()


def digest(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def snapno(sid):
    return int(sid.rsplit("-", 1)[1])


class VmSoak(cs.Soak):
    def __init__(self, a):
        super().__init__(a)
        self.out = os.path.join(cs.ROOT, "build", "vm_soak", str(a.seed))
        self.snaphash = {}

    # ---- machines: each source has a destination machine ----
    def create_vms(self):
        super().create_vms()
        for v, vm in enumerate(self.vms):
            name = "r%d" % v
            dst = {"moRef": "vm-%d" % (200 + v), "name": name, "disks": []}
            argv = ["create-vm", "--vm", dst["moRef"], "--name", name, "--seed", str(self.rng.randrange(1 << 30))]
            for i, d in enumerate(vm["disks"]):
                path = "[datastore1] %s/%s%s.vmdk" % (name, name, "" if i == 0 else "_%d" % i)
                cap = self.capacity(vm, d)  # the server makes it of the source disk's size
                argv += ["--disk", path, "--key", str(d["key"]), "--capacity", str(cap),
                         "--pieces", str(self.rng.randint(0, 6)), "--piece-size", "64K"]
                dst["disks"].append({"key": d["key"], "path": path})
            self.simhost(*argv)
            vm["dst"] = dst
            vm["unfinished"] = {}  # per disk: the snapshots of runs that left it unfinished since
            vm["serverSnap"] = {}  # its last complete run, and that run's snapshot

    def snapshot(self, vm):
        super().snapshot(vm)
        for d in vm["disks"]:
            f = self.flat(self.resolve(d["snapPath"]))
            self.snaphash[f] = digest(f)

    def dst_flat(self, vm, i):
        return self.flat(self.resolve(vm["dst"]["disks"][i]["path"]))

    # ---- what the server does before a run ----
    def size_destination(self, vm, damage):
        # Disks only grow (a virtual disk cannot shrink): a job for an older snapshot finds the
        # destination longer than its disk. Damaged, the server grows a disk too far or not enough.
        for i, d in enumerate(vm["disks"]):
            want = os.path.getsize(self.flat(self.resolve(d["snapPath"])))
            if damage.get("kind") == "dstSize" and damage["disk"] == i:
                want += damage["by"]
            if os.path.getsize(self.dst_flat(vm, i)) < want:
                self.simhost("change", "--vm", vm["dst"]["moRef"], "--disk", str(d["key"]), "--capacity", str(want))

    def prev_change_id(self, vm, d, full):
        if full or d["key"] not in vm["serverCid"]:
            return "*"
        n, last = snapno(vm["snapshot"]), vm["serverSnap"][d["key"]]
        if not self.a.naive_server and any(not last <= u <= n for u in vm["unfinished"].get(d["key"], ())):
            self.count("server.baseAfterUnfinishedOutOfOrder")
            return "*"
        return vm["serverCid"][d["key"]]

    def pick_damage(self, vm):
        r = self.rng
        kind = r.choice(["readError", "writeError", "closeError", "locked", "kill", "term", "kill", "term",
                         "statusDown", "status500", "statusSlow", "queryError", "slowOpen", "dstSize"])
        dmg = {"kind": kind}
        i = r.randrange(len(vm["disks"]))
        d = vm["disks"][i]
        snap = d["snapPath"].split("] ", 1)[1]
        dpath = vm["dst"]["disks"][i]["path"]
        dst = dpath.split("] ", 1)[1]
        cap = os.path.getsize(self.flat(self.resolve(d["snapPath"])))
        if kind in ("readError", "writeError"):
            dmg["sector"] = r.randrange(cap // SECTOR)
            dmg["once"] = r.random() < 0.3
            if r.random() < 0.7:
                dmg["faultPath"] = snap if kind == "readError" else dst
        elif kind == "closeError":
            if r.random() < 0.7:
                dmg["faultPath"] = r.choice([snap, dst])
        elif kind == "locked":
            dmg["lock"] = self.resolve(dpath if r.random() < 0.8 else d["snapPath"]) + ".lck"
        elif kind in ("kill", "term"):
            self.signal_plan(dmg)
        elif kind == "statusSlow":
            self.signal_plan(dmg)
            dmg["delay"] = round(r.uniform(0, 0.8), 3)
        elif kind == "slowOpen":
            dmg["openDelay"] = round(r.uniform(0.05, 0.5), 3)
        elif kind == "dstSize":
            dmg["disk"] = i
            dmg["by"] = r.choice([-1, 1]) * r.choice([SECTOR * r.randint(1, 64), r.randint(1, 16) << 16])
        if kind in ("readError", "writeError", "closeError", "locked", "slowOpen") and r.random() < 0.3:
            dmg["signal"] = r.choice(["kill", "term"])
            self.signal_plan(dmg)
        return dmg

    # ---- one backup run ----
    def backup(self, vm):
        self.session += 1
        r = self.rng
        full = (not vm["serverCid"]) or r.random() < 0.15
        whole = r.random() < 0.05
        opts = {"full": full, "concurrent": r.randint(1, 3), "allocForIncr": r.random() < 0.6,
                "allocOptional": r.random() < 0.8, "verify": r.random() < 0.1, "md5": r.random() < 0.5,
                "safeToCleanup": r.random() < 0.8, "wholeDisk": whole}
        damage = self.pick_damage(vm) if r.random() < self.a.damage else {"kind": "none"}
        self.size_destination(vm, damage)
        disks = []
        for i, d in enumerate(vm["disks"]):
            cap = os.path.getsize(self.flat(self.resolve(d["snapPath"])))
            e = {"label": "Hard disk %d" % (d["key"] - 1999), "sourceDeviceKey": d["key"], "changeId": d["snapCid"],
                 "prevChangeId": self.prev_change_id(vm, d, full), "sourceUuid": d["uuid"], "sourcePath": d["path"],
                 "snapshotPath": d["snapPath"], "destinationPath": vm["dst"]["disks"][i]["path"],
                 "destinationUuid": "6000C29-%s-%d" % (vm["dst"]["name"], i), "totalBytes": cap}
            if whole:
                e["changedBytes"] = cap
            disks.append(e)
        opts["prev"] = [e["prevChangeId"] for e in disks]
        job = self.job_head("backup", vm, vm["snapshot"], opts)
        job["destination"] = dict(job["source"], vmMoId=vm["dst"]["moRef"], vmName=vm["dst"]["name"])
        job["destination"].pop("snapshotId", None)
        job.update({"disks": disks, "policyName": "soak", "transportModes": "nbdssl:nbd",
                    "nfsInfo": {"datastore1": {"host": cs.STORAGE, "sharePath": cs.SHARE}}, "localMount": False,
                    "computeDataMD5": opts["md5"], "enableDataVerification": opts["verify"],
                    "safeToCleanup": opts["safeToCleanup"]})
        conf = ["transportModes = nbdssl:nbd", "diskOpenRetryTimes = 1", "diskOpenRetryInterval = 0",
                "useAllocatedBlocksForIncremental = %s" % str(opts["allocForIncr"]).lower(),
                "useAllocatedBlocksAsOptional = %s" % str(opts["allocOptional"]).lower()]
        live = {d["key"]: digest(self.flat(self.resolve(d["path"]))) for d in vm["disks"]}
        res = self.run_job(job, conf, damage)
        self.runs += 1
        self.count("damage." + damage["kind"])
        if damage["kind"] == "none":
            self.durations.append(res["secs"])
        self.check_backup(vm, job, opts, damage, res, live)

    # ---- checks ----
    def check_backup(self, vm, job, opts, damage, res, live):
        ok, problems, complete, rec = self.reported(vm, opts, damage, res)
        wrong = set()
        for i in complete:
            d = vm["disks"][i]
            dst, snap = self.dst_flat(vm, i), self.flat(self.resolve(d["snapPath"]))
            self.count("check.destinationCompared")
            if os.path.getsize(dst) != os.path.getsize(snap):
                diff = self.compare_other_size(dst, snap)
            else:
                diff = self.compare(dst, snap)
            if diff:
                wrong.add(i)
                problems.append(("1" if vm["failedSince"] == 0 else "2",
                                 "disk %s (%s), destination %s, copy of %s: %s" %
                                 (d["key"], d["path"], vm["dst"]["disks"][i]["path"], vm["snapshot"], diff)))
        for d in vm["disks"]:
            f = self.flat(self.resolve(d["snapPath"]))
            self.count("check.sourceUnchanged")
            if digest(f) != self.snaphash[f]:
                problems.append(("5", "snapshot disk %s of %s was written" % (d["snapPath"], vm["snapshot"])))
            if digest(self.flat(self.resolve(d["path"]))) != live[d["key"]]:
                problems.append(("5", "the source machine's disk %s was written" % d["path"]))
        if os.path.exists(os.path.join(self.exports, vm["name"])) or os.path.exists(
                os.path.join(self.exports, vm["dst"]["name"])):
            problems.append(("6", "the run left files on the backup volume: %s" % sorted(os.listdir(self.exports))))
        self.count("outcome." + ("complete" if ok else "failed"))
        self.count("disks.complete", len(complete))
        self.count("disks.unfinished", len(vm["disks"]) - len(complete))
        self.emit("runs.jsonl", rec)
        for inv, what in problems:
            self.broke(inv, what, rec, res)
        # What the server learns (see the header).
        n = snapno(vm["snapshot"])
        for i, d in enumerate(vm["disks"]):
            if i in complete and i not in wrong:
                vm["serverCid"][d["key"]] = d["snapCid"]
                vm["serverSnap"][d["key"]] = n
                vm["unfinished"].pop(d["key"], None)
            else:
                vm["unfinished"].setdefault(d["key"], set()).add(n)
        if ok and not problems:
            vm["failedSince"] = 0
            vm["everComplete"] = True
        else:
            vm["failedSince"] += 1
        # A writer killed leaves the destination disk locked; the program does not clean up a
        # disk of another machine, so the administrator removes the lock now and then.
        for dd in vm["dst"]["disks"]:
            lck = self.resolve(dd["path"]) + ".lck"
            if os.path.isdir(lck) and self.rng.random() < 0.5:
                shutil.rmtree(lck)
                self.count("admin.removedStaleLock")
        if not problems:  # keep memory small: only broken runs keep their files
            self.drop_files([res])

    def compare_other_size(self, dst, snap):
        # The program does not size another machine's disks (that is the server's part): a
        # destination of another size that the run reports complete must hold the snapshot's
        # bytes as far as it reaches, and the snapshot nothing but zeros past its end.
        a, b = os.path.getsize(dst), os.path.getsize(snap)
        diff = self.compare(dst, snap, [(0, min(a, b))])
        if diff or a >= b:
            self.count("check.completeIntoLongerDestination")
            return diff
        self.count("check.completeIntoShorterDestination")
        with open(snap, "rb") as f:
            f.seek(a)
            tail = f.read()
        if tail.count(0) != len(tail):
            return "the destination (%d bytes) lacks data of the snapshot (%d bytes)" % (a, b)
        return None

    def count(self, k, n=1):
        self.stats[k] = self.stats.get(k, 0) + n

    def broke(self, inv, what, rec, res):
        super().broke(inv, what, rec, res)
        if self.breaks <= 3:
            vm = next(v for v in self.vms if v["moRef"] == rec["vm"])
            src = os.path.join(self.ds, vm["dst"]["name"])
            if os.path.isdir(src):
                shutil.copytree(src, os.path.join(self.out, "break-%d" % self.breaks, "destination"),
                                dirs_exist_ok=True)


def main():
    cs.run(parse_args(), VmSoak, "vm_soak", __file__)


if __name__ == "__main__":
    main()
