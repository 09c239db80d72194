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
# fault and a signal together.
# After every run it checks:
#   1. every disk the run reports complete (its last status document, or exit status 0 when no
#      document came) has a copy on the volume equal in size and bytes to the snapshot it backed up;
#   2. so also the first completed run after failed ones (the lines say how many failed before);
#   3. a run that exits 0 or ends "complete" has no disk that is not complete;
#   4. now and then, after a completed run, the machine's disks are overwritten in random places and
#      a restore of the copies makes them equal to the copies wherever the copy's metadata file
#      lists data ("changedAreasAll"; the whole disk when it lists none) and in every sector of
#      the copy that holds anything but zeros.
#
# Restore mode (--restore-damage): most completed backups (--restores) are followed by a restore
# of the scrambled disks, and now and then by the job that copies the machine's configuration
# files out of the backup (the backups then store all three files). A --damage share of them is
# damaged: a read error on a copy or a write error on the machine's disk at some sector (mostly
# one the restore writes), failed closes of either side, slow opens (some slower than the open's
# time limit), the machine's disk or the copy locked, the run killed or stopped at a random
# moment (possibly while its writes are held), the status service down, answering 500 or slowly,
# the copy's metadata file missing or damaged, backupMetadata.json missing or damaged, the copy
# cut short, changed in an area it lists, its descriptor damaged or its data file missing; now
# and then a fault and a signal together. The configuration-file job meets a missing source file
# or a folder in its place, an output folder holding stale files, a planted link as the folder
# or as a file in it, a folder of another user, a full file system, or a signal. Everything the
# soak damaged is put back after the run. After every restore it checks:
#   4. every disk reported complete (status document, or exit status 0 without one) equals the
#      copy in what the restore writes (the listed areas, or the whole disk) and in every sector
#      of the copy that holds data; an undamaged restore succeeds;
#   5. a run that exits 0 or ends "complete" has every disk complete, exit status and last
#      document agree, and damage that must fail the run (a lasting fault where the restore
#      reads or writes, a lock, a copy cut short of its areas or without its data file, a
#      failed close of a copy, opens past their time limit, no status service) fails it;
#   6. the backup volume is as it was before the run, byte for byte (no file changed, made or
#      removed); so the backups after it still chain (checks 1 and 2);
#   7. a run that ended by itself (not by a signal's default action, not killed) left no in-use
#      marker, no mount point, no mount-point lock file and no lock on either side's disks;
#   8. a configuration-file job that exits 0 copied every file it does not report failed byte
#      for byte into its folder and nothing more there, wrote through no link, made nothing
#      else in /tmp, did not change the volume and, unless killed, left nothing mounted.
# After a kill the soak clears what the run left (marker, mount, locks), as an administrator
# would.
#
# Run as root (it enters the project's sandbox by itself; nothing is mounted on the machine), from
# the repository, after ./scripts/build.sh plain, pinned to the cores it may use:
#
#   taskset -c 2-7 scripts/chain_soak.py [--seed N] [--minutes M] [--iterations N] [--vms N]
#       [--damage SHARE] [--stale SHARE] [--zelvane PROGRAM] [--stop-on-break]
#       [--restore-damage] [--restores SHARE]
#
# Every run goes as one JSON line to build/chain_soak/<seed>/runs.jsonl; each break of an
# invariant to breaks.jsonl, with the run's job file, log and program output kept beside it (for
# the first breaks also the machine's disks, snapshots, change logs and copies). The exit status is
# 1 when something broke. A seed always starts the same sequence of operations; the moments at
# which signals land can make later runs part ways. Everything lives in memory inside the sandbox,
# so only the last few snapshots of a machine are kept and disks stop growing at 12 MiB.
import argparse
import base64
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STORAGE = "192.0.2.20"
SHARE = "/backup"
VCUSER = "administrator@vsphere.local"
VCPASS = "soak-Password-1"
W = "/tmp/soak"
SECTOR = 512


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    p.add_argument("--minutes", type=float, default=60)
    p.add_argument("--iterations", type=int, default=0, help="stop after this many backup runs (0: no limit)")
    p.add_argument("--vms", type=int, default=3)
    p.add_argument("--build", default="plain")
    p.add_argument("--damage", type=float, default=0.5, help="share of damaged runs")
    p.add_argument("--stale", type=float, default=0.04, help="share of jobs that name an older snapshot")
    p.add_argument("--zelvane", help="the program to run (default: the build's)")
    p.add_argument("--restore-damage", action="store_true",
                   help="restore mode: restores and configuration-file jobs after most backups, damaged as often as --damage says")
    p.add_argument("--restores", type=float, help="share of completed backups followed by a restore (0.25; 0.8 in restore mode)")
    p.add_argument("--stop-on-break", action="store_true")
    return p.parse_args()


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
        self.restores = a.restores if a.restores is not None else (0.8 if a.restore_damage else 0.25)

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
                  "serverCid": {}, "everComplete": False, "failedSince": 0}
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
        if cap > 12 << 20:  # disks stay small: the soak keeps everything in memory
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

    # ---- one backup run ----
    def backup(self, vm):
        self.session += 1
        r = self.rng
        full = (not vm["serverCid"]) or r.random() < 0.15
        whole = r.random() < 0.05
        opts = {"full": full, "concurrent": r.randint(1, 3), "allocForIncr": r.random() < 0.6,
                "allocOptional": r.random() < 0.8, "verify": r.random() < 0.3, "md5": r.random() < 0.5,
                "safeToCleanup": r.random() < 0.8, "wholeDisk": whole}
        damage = self.pick_damage(vm) if r.random() < self.a.damage else {"kind": "none"}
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
        res = self.run_job(job, conf, damage)
        self.runs += 1
        self.count("damage." + damage["kind"])
        if damage["kind"] == "none":
            self.durations.append(res["secs"])
        self.check_backup(vm, job, opts, damage, res)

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

    def pick_damage(self, vm):
        r = self.rng
        kind = r.choice(["readError", "writeError", "closeError", "locked", "kill", "term", "kill", "term",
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
            self.signal_plan(dmg, self.durations)
        elif kind == "statusSlow":
            self.signal_plan(dmg, self.durations)
            dmg["delay"] = round(r.uniform(0, 0.8), 3)
        # Now and then a fault and a signal together.
        if kind in ("readError", "writeError", "closeError", "locked") and r.random() < 0.3:
            dmg["signal"] = r.choice(["kill", "term"])
            self.signal_plan(dmg, self.durations)
        return dmg

    def signal_plan(self, dmg, durations):
        # Undamaged runs here take about `typical` seconds; a signal lands anywhere in them, or,
        # with writes held, while the copy waits.
        r = self.rng
        dmg.setdefault("signal", r.choice(["kill", "term"]) if dmg["kind"] == "statusSlow" else dmg["kind"])
        dmg["hold"] = r.random() < 0.6
        typical = self.typical(durations)
        dmg["delay"] = round(r.uniform(0, 0.5 if dmg["hold"] else 1.1 * typical), 3)
        if r.random() < 0.25:
            dmg["openDelay"] = round(r.uniform(0.01, 0.2), 3)

    @staticmethod
    def typical(durations):
        return sorted(durations)[len(durations) // 2] if durations else 0.2

    def run_job(self, job, conf, damage, restore=False):
        name = "%d" % self.session
        jf = "%s/jobs/%s.json" % (W, name)
        open(jf, "w").write(json.dumps(job))
        open(W + "/etc/zelvane.conf", "w").write("\n".join(c for c in conf if c) + "\n")
        sim = ["sim.host = " + self.host]
        k = damage["kind"]
        hold = W + "/etc/hold"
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
        open(W + "/etc/vddk.conf", "w").write("\n".join(sim) + "\n")
        if k == "locked":
            os.makedirs(damage["lock"], exist_ok=True)
        self.taz_start({"statusDown": "down", "status500": "500", "statusSlow": "slow"}.get(k, "ok"))
        env = self.job_env()
        outf = open("%s/jobs/%s.out" % (W, name), "w")
        t0 = time.time()
        p = subprocess.Popen([self.a.zelvane or self.B + "/zelvane/zelvane", jf], env=env, stdout=outf, stderr=subprocess.STDOUT)
        if "signal" in damage:
            time.sleep(damage["delay"])
            if p.poll() is None:
                p.send_signal(signal.SIGKILL if damage["signal"] == "kill" else signal.SIGTERM)
                damage["signalled"] = True
            if damage.get("hold"):
                open(hold, "w").close()
        try:
            status = p.wait(timeout=300)
        except subprocess.TimeoutExpired:
            p.kill()
            status = p.wait()
            damage["timeout"] = True
        if damage.get("hold") and not os.path.exists(hold):
            open(hold, "w").close()
        self.taz_stop()
        if k == "locked" and os.path.isdir(damage["lock"]):
            shutil.rmtree(damage["lock"])
        docs = []
        if os.path.exists(self.record):
            for line in open(self.record):
                try:
                    req = json.loads(line)
                    body = json.loads(req.get("body") or "null")
                except ValueError:
                    continue
                if isinstance(body, dict) and "disks" in body and "status" in body:
                    docs.append(body)
        logf = "%s/log/%d/%s-%s.log" % (W, self.session, job["source"]["vmName"], job["source"]["vmMoId"])
        return {"status": status if status >= 0 else 128 - status, "docs": docs, "job": jf, "log": logf,
                "out": outf.name, "secs": round(time.time() - t0, 2)}

    def job_env(self):
        return dict(os.environ, VDDK_HOME=self.B + "/sim/vixdisklib", VDDK_CONFIG_FILE=W + "/etc/vddk.conf",
                    QOR_ZELVANE_LOG_FOLDER=W + "/log", QOR_RABBITMQ_SERVER="localhost", API_TOKEN="soak-token")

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

    def check_backup(self, vm, job, opts, damage, res):
        docs = res["docs"]
        final = docs[-1]["status"] if docs else None
        per = self.disk_statuses(docs)
        ok = res["status"] == 0 or final == "complete"
        problems = []
        if ok and per is not None:
            bad = {u: s for u, s in per.items() if s != "complete"}
            if bad:
                problems.append(("3", "exit %d, final status %s, but disks %s" % (res["status"], final, bad)))
        complete = []
        for d in vm["disks"]:
            if per is not None:
                if per.get(d["uuid"]) == "complete":
                    complete.append(d)
            elif res["status"] == 0:
                complete.append(d)
        for d in complete:
            diff = self.compare(self.flat(self.copy_desc(d)), self.flat(self.resolve(d["snapPath"])))
            if diff:
                problems.append(("1" if vm["failedSince"] == 0 else "2",
                                 "disk %s (%s), copy of %s: %s" % (d["key"], d["path"], vm["snapshot"], diff)))
        rec = {"run": self.runs, "session": self.session, "vm": vm["moRef"], "snapshot": vm["snapshot"],
               "opts": opts, "damage": damage, "exit": res["status"], "final": final, "disks": per,
               "failedBefore": vm["failedSince"], "secs": res["secs"]}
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
            if self.rng.random() < self.restores and vm["snapshot"] == "snapshot-%d" % vm["snaps"]:
                self.restore(vm)
            if self.a.restore_damage and self.rng.random() < 0.2:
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
        r = self.rng
        # Scramble the machine's disks: random data over random areas, recorded as changes.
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
        damaged = self.a.restore_damage and r.random() < self.a.damage
        job = self.job_head("restore", vm, None, {"concurrent": r.randint(1, 3)})
        job.update({"disks": disks, "transportModes": "nbdssl:nbd", "nfsInfo": nfs})
        conf = ["transportModes = nbdssl:nbd", "diskOpenRetryTimes = 1", "diskOpenRetryInterval = 0"]
        if self.a.restore_damage:
            job["retryTimes"], job["retryInterval"] = r.choice([0, 0, 1]), 0
            conf.append(r.choice(["", "bufferSizeInKB = %d" % r.choice([4, 64, 300, 1024]),
                                  "bufferSectors = %d" % r.choice([1, 7, 128, 2048])]))
        damage = self.pick_restore_damage(vm) if damaged else {"kind": "none"}
        if damage.get("openTimeout"):
            conf.append("diskOpenTimeoutSec = 1")
        # What each disk's copy is and which areas a restore writes, as the volume stands for
        # this run (after the damage done to it).
        saved = self.tamper(vm, damage)
        plan = [self.restore_plan(vm, d) for d in vm["disks"]]
        before = self.volume_state(vm)
        res = self.run_job(job, conf, damage)
        after = self.volume_state(vm)
        self.count("restore.run")
        self.count("restore.damage." + damage["kind"])
        if damage["kind"] == "none":
            self.restore_durations.append(res["secs"])
        self.check_restore(vm, damage, res, plan, before, after)
        self.untamper(vm, damage, saved, plan)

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

    def pick_restore_damage(self, vm):
        r = self.rng
        kind = r.choice(["readError", "writeError", "closeError", "slowOpen", "lockedDisk", "lockedCopy",
                         "kill", "term", "kill", "term", "statusDown", "status500", "statusSlow", "metaMissing",
                         "metaCorrupt", "vmMetaDamaged", "copyCut", "copyChanged", "descCorrupt", "flatMissing"])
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
        # administrator clears them.
        if dmg.get("signalled") or dmg.get("timeout"):
            mp = self.mount_point(self.session)
            for f in os.listdir(self.exports):
                if f.startswith(".") and f.endswith(".%d" % self.session):
                    os.remove(os.path.join(self.exports, f))
                    self.count("admin.removedMarker")
            if os.path.isdir(mp):
                self.release_mount(mp)
                self.count("admin.unmounted")
            if os.path.exists(os.path.dirname(mp) + "/." + os.path.basename(mp) + ".lock"):
                os.remove(os.path.dirname(mp) + "/." + os.path.basename(mp) + ".lock")
            for p in plan:
                lck = self.resolve(p["d"]["path"]) + ".lck"
                if os.path.isdir(lck):
                    shutil.rmtree(lck)
                    self.count("admin.removedDiskLock")

    @staticmethod
    def release_mount(mp):
        # A run killed while it mounted may have left the volume mounted more than once.
        for _ in range(8):
            if subprocess.run(["mountpoint", "-q", mp]).returncode != 0:
                break
            sh(["umount", "-l", mp], check=False)
        os.rmdir(mp)

    @staticmethod
    def mount_point(session):
        return "/voririr/voririr_%s_%s_%d" % (SHARE.replace("/", "_"), STORAGE, session)

    def volume_state(self, vm):
        """Every file and folder of the volume but the in-use markers at its root: the
        machine's own by content, the rest by size and time."""
        state = {}
        own = os.path.join(self.exports, vm["name"])
        for top, dirs, files in os.walk(self.exports):
            for n in dirs:
                state[os.path.join(top, n)] = "dir"
            for n in files:
                f = os.path.join(top, n)
                if top == self.exports and n.startswith("."):
                    continue
                st = os.lstat(f)
                if top.startswith(own):
                    state[f] = (st.st_size, hashlib.sha1(open(f, "rb").read()).hexdigest())
                else:
                    state[f] = (st.st_size, st.st_mtime_ns)
        return state

    def check_restore(self, vm, dmg, res, plan, before, after):
        docs = res["docs"]
        final = docs[-1]["status"] if docs else None
        per = self.disk_statuses(docs)
        ended = res["status"] in (0, 1)  # not ended by a signal's default action
        killed = dmg.get("signalled") and dmg.get("signal") == "kill"
        rec = {"restore": True, "session": self.session, "vm": vm["moRef"], "damage": dmg, "exit": res["status"],
               "final": final, "disks": per, "secs": res["secs"],
               "areas": [None if p["areas"] is None else len(p["areas"]) for p in plan]}
        self.emit("runs.jsonl", rec)
        problems = []
        ok = res["status"] == 0
        self.count("restore.outcome." + ("complete" if ok else "failed"))
        if dmg["kind"] == "none" and not ok:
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
        # Nothing is left behind by a run that ended by itself.
        if ended and not killed:
            mp = self.mount_point(self.session)
            left = [f for f in os.listdir(self.exports) if f.startswith(".") and f.endswith(".%d" % self.session)]
            if os.path.exists(mp):
                left.append(mp)
            if os.path.exists(os.path.dirname(mp) + "/." + os.path.basename(mp) + ".lock"):
                left.append("the mount point's lock file")
            for p in plan:
                lck = self.resolve(p["d"]["path"]) + ".lck"
                if os.path.isdir(lck) and lck != dmg.get("planted"):
                    left.append(lck)
                clck = p["copy"] + ".lck"
                if os.path.isdir(clck) and clck != dmg.get("planted"):
                    left.append(clck)
            if left:
                problems.append(("7", "the ended restore left %s" % left))
            self.count("restore.check.leftovers")
        for inv, what in problems:
            self.broke(inv, what, rec, res)

    def must_fail(self, dmg, plan):
        """Why the damage must fail the run (a reason), or None when it may succeed."""
        k = dmg["kind"]
        if k == "statusDown":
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
        jf = "%s/jobs/%d.json" % (W, self.session)
        open(jf, "w").write(json.dumps(req))
        outf = "%s/jobs/%d.out" % (W, self.session)
        t0 = time.time()
        with open(outf, "w") as o:
            p = subprocess.Popen([self.a.zelvane or self.B + "/zelvane/zelvane", "-g", jf], env=self.job_env(),
                                 stdout=o, stderr=subprocess.STDOUT)
            if kind in ("kill", "term"):
                time.sleep(r.uniform(0, 0.05))
                if p.poll() is None:
                    p.send_signal(signal.SIGKILL if kind == "kill" else signal.SIGTERM)
                    dmg["signalled"] = True
            status = p.wait(timeout=300)
        status = status if status >= 0 else 128 - status
        text = open(outf).read()
        rec = {"vmFiles": True, "session": self.session, "vm": vm["moRef"], "damage": dmg, "exit": status,
               "secs": round(time.time() - t0, 2)}
        self.emit("runs.jsonl", rec)
        self.count("vmFiles.run")
        self.count("vmFiles.damage." + kind)
        problems = []
        if kind == "none" and (status != 0 or "[E] " in text):
            problems.append(("8", "the undamaged job failed (exit %d)" % status))
        if status == 0:
            # Each file it names is copied whole unless it says the copy failed.
            for n in names:
                if "Copy of file: %s/%s/%s failed" % (self.mount_point(self.session), vm["name"], n) in text:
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
        if status in (0, 1) and os.path.exists(self.mount_point(self.session)):
            problems.append(("8", "the job left its volume mounted"))
        self.count("vmFiles.check.elsewhere")
        res = {"job": jf, "out": outf, "log": outf}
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
        mp = self.mount_point(self.session)
        if os.path.isdir(mp):
            self.release_mount(mp)

    # ---- bookkeeping ----
    def count(self, k):
        self.stats[k] = self.stats.get(k, 0) + 1

    def emit(self, f, rec):
        with open(os.path.join(self.out, f), "a") as fh:
            fh.write(json.dumps(rec) + "\n")

    def broke(self, inv, what, rec, res):
        self.breaks += 1
        self.count("break." + inv)
        keep = os.path.join(self.out, "break-%d" % self.breaks)
        os.makedirs(keep, exist_ok=True)
        for f in (res["job"], res["out"], res["log"], self.record):
            if os.path.exists(f):
                shutil.copy(f, keep)
        if self.breaks <= 3:  # the machine's disks, snapshots and change logs, and its copies
            vmname = next(v["name"] for v in self.vms if v["moRef"] == rec["vm"])
            for src, dst in ((self.ds + "/" + vmname, "host"), (self.exports + "/" + vmname, "copies")):
                if os.path.isdir(src):
                    shutil.copytree(src, os.path.join(keep, dst), dirs_exist_ok=True)
        rec = dict(rec, invariant=inv, what=what, kept=keep)
        self.emit("breaks.jsonl", rec)
        print("BREAK of invariant %s: %s\n  %s" % (inv, what, json.dumps(rec)), flush=True)

    def loop(self):
        end = time.time() + self.a.minutes * 60
        self.create_vms()
        for vm in self.vms:
            self.snapshot(vm)
        while time.time() < end and (self.a.iterations == 0 or self.runs < self.a.iterations):
            vm = self.rng.choice(self.vms)
            for _ in range(self.rng.randint(0, 4)):
                op = self.rng.random()
                if op < 0.6:
                    self.guest_write(vm)
                elif op < 0.85:
                    self.release(vm)
                else:
                    self.grow(vm)
            # Mostly a new snapshot; sometimes the same one again, as a retried job does, or, once
            # a newer one was backed up, an older one (a stale job the server hands out late).
            if vm["snaps"] > 2 and self.rng.random() < self.a.stale:
                self.older_snapshot(vm)
            elif vm["failedSince"] == 0 or self.rng.random() < 0.7:
                self.snapshot(vm)
            self.backup(vm)
            if self.a.stop_on_break and self.breaks:
                break
            if self.runs % 25 == 0:
                print("runs %d breaks %d %s" % (self.runs, self.breaks, json.dumps(self.stats, sort_keys=True)), flush=True)
        print("done: runs %d breaks %d %s" % (self.runs, self.breaks, json.dumps(self.stats, sort_keys=True)), flush=True)
        self.emit("summary.json", {"runs": self.runs, "breaks": self.breaks, "stats": self.stats, "seed": self.a.seed})


def main():
    a = parse_args()
    if os.getuid() != 0:
        sys.exit("chain_soak.py: run as root (the sandbox makes namespaces and mounts)")
    if not os.environ.get("CHAIN_SOAK_SANDBOXED"):
        out = os.path.join(ROOT, "build", "chain_soak", str(a.seed))
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        os.environ["CHAIN_SOAK_SANDBOXED"] = "1"
        sandbox = os.path.join(ROOT, "build", a.build, "sim", "cli", "simsandbox")
        os.execv(sandbox, [sandbox, sys.executable, os.path.abspath(__file__)] + sys.argv[1:] + ["--seed", str(a.seed)])
    s = Soak(a)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(2))
    s.start()
    try:
        s.loop()
    finally:
        s.stop()
    sys.exit(1 if s.breaks else 0)


if __name__ == "__main__":
    main()
