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
# Run as root (it enters the project's sandbox by itself; nothing is mounted on the machine), from
# the repository, after ./scripts/build.sh plain, pinned to the cores it may use:
#
#   taskset -c 2-7 scripts/chain_soak.py [--seed N] [--minutes M] [--iterations N] [--vms N]
#       [--damage SHARE] [--stale SHARE] [--zelvane PROGRAM] [--stop-on-break]
#
# Every run goes as one JSON line to build/chain_soak/<seed>/runs.jsonl; each break of an
# invariant to breaks.jsonl, with the run's job file, log and program output kept beside it (for
# the first breaks also the machine's disks, snapshots, change logs and copies). The exit status is
# 1 when something broke. A seed always starts the same sequence of operations; the moments at
# which signals land can make later runs part ways. Everything lives in memory inside the sandbox,
# so only the last few snapshots of a machine are kept and disks stop growing at 12 MiB.
import argparse
import base64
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
            self.signal_plan(dmg)
        elif kind == "statusSlow":
            self.signal_plan(dmg)
            dmg["delay"] = round(r.uniform(0, 0.8), 3)
        # Now and then a fault and a signal together.
        if kind in ("readError", "writeError", "closeError", "locked") and r.random() < 0.3:
            dmg["signal"] = r.choice(["kill", "term"])
            self.signal_plan(dmg)
        return dmg

    def signal_plan(self, dmg):
        # Undamaged runs here take about `typical` seconds; a signal lands anywhere in them, or,
        # with writes held, while the copy waits.
        r = self.rng
        dmg.setdefault("signal", r.choice(["kill", "term"]) if dmg["kind"] == "statusSlow" else dmg["kind"])
        dmg["hold"] = r.random() < 0.6
        typical = self.typical()
        dmg["delay"] = round(r.uniform(0, 0.5 if dmg["hold"] else 1.1 * typical), 3)
        if r.random() < 0.25:
            dmg["openDelay"] = round(r.uniform(0.01, 0.2), 3)

    def typical(self):
        return sorted(self.durations)[len(self.durations) // 2] if self.durations else 0.2

    def run_job(self, job, conf, damage, restore=False):
        name = "%d" % self.session
        jf = "%s/jobs/%s.json" % (W, name)
        open(jf, "w").write(json.dumps(job))
        open(W + "/etc/zelvane.conf", "w").write("\n".join(conf) + "\n")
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
        env = dict(os.environ, VDDK_HOME=self.B + "/sim/vixdisklib", VDDK_CONFIG_FILE=W + "/etc/vddk.conf",
                   QOR_ZELVANE_LOG_FOLDER=W + "/log", QOR_RABBITMQ_SERVER="localhost", API_TOKEN="soak-token")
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
            if self.rng.random() < 0.25 and vm["snapshot"] == "snapshot-%d" % vm["snaps"]:
                self.restore(vm)
        else:
            vm["failedSince"] += 1
        # A writer killed leaves the copy locked; a job that may not clean up never gets past it,
        # so the administrator removes it now and then, as a new user soon learns to.
        for d in vm["disks"]:
            lck = self.copy_desc(d) + ".lck"
            if os.path.isdir(lck) and self.rng.random() < 0.5:
                shutil.rmtree(lck)
                self.count("admin.removedStaleLock")

    def restore(self, vm):
        self.session += 1
        # Scramble the machine's disks: random data over random areas, recorded as changes.
        for d in vm["disks"]:
            cap = self.capacity(vm, d)
            argv = ["change", "--vm", vm["moRef"], "--disk", str(d["key"]), "--seed", str(self.rng.randrange(1 << 30))]
            for _ in range(self.rng.randint(1, 5)):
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
        job = self.job_head("restore", vm, None, {"concurrent": self.rng.randint(1, 3)})
        job.update({"disks": disks, "transportModes": "nbdssl:nbd", "nfsInfo": nfs})
        res = self.run_job(job, ["transportModes = nbdssl:nbd", "diskOpenRetryTimes = 1", "diskOpenRetryInterval = 0"],
                           {"kind": "none"})
        self.count("restore.run")
        rec = {"restore": True, "session": self.session, "vm": vm["moRef"], "exit": res["status"],
               "final": res["docs"][-1]["status"] if res["docs"] else None}
        self.emit("runs.jsonl", rec)
        if res["status"] != 0:
            self.broke("4", "the restore failed (exit %d)" % res["status"], rec, res)
            return
        for d in vm["disks"]:
            meta = json.load(open(self.copy_desc(d)[:-5] + ".json"))
            areas = meta.get("changedAreasAll")
            if areas is not None:
                areas = [(a["Start"], a["Length"]) for a in areas]
            copy, disk = self.flat(self.copy_desc(d)), self.flat(self.resolve(d["path"]))
            diff = self.compare(copy, disk, areas) or self.compare_data(copy, disk)
            if diff:
                self.broke("4", "disk %s restored from the copy of %s: %s" % (d["key"], vm["snapshot"], diff), rec, res)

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
