"""A one-node Slurm cluster of its own, for tests: munged, slurmctld and slurmd on 127.0.0.1.

Everything lives in a scratch folder: slurm.conf (SLURM_CONF points at it), a fresh munge key
and socket, free ports, state, spool and logs. Nothing system-wide is read or changed
(/etc/slurm, /etc/munge, /run/munge, systemd). The daemons run in the foreground as children
that the kernel stops when this process dies, however it dies, and stop() ends them in order.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

DAEMONS = ["munged", "mungekey", "slurmctld", "slurmd"]
CLIENTS = ["sbatch", "squeue", "sinfo", "scontrol", "scancel"]


class SlurmUnavailable(Exception):
    """Slurm cannot be started here; the message says why."""


def _die_with_parent():
    # PR_SET_PDEATHSIG (1): a daemon gets SIGTERM when the test process dies, even by SIGKILL.
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)


def _free_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def _tail(path, lines=20):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return "(no file)\n"


class SlurmCluster:
    def __init__(self):
        self.scratch = None
        self.env = None
        self._daemons = []  # (name, Popen), in start order

    def start(self, timeout=60):
        if os.geteuid() != 0:
            raise SlurmUnavailable("the Slurm test must run as root (it starts slurmd and munged)")
        missing = [p for p in DAEMONS + CLIENTS if shutil.which(p) is None and
                   not os.path.exists("/usr/sbin/" + p)]
        if missing:
            raise SlurmUnavailable(
                "missing %s; ./test.sh installs slurm-wlm, slurm-client and munge" %
                " ".join(missing))

        # In /tmp: a socket's path must stay short. munged wants every folder above its socket
        # searchable by all, and writable by root alone.
        self.scratch = tempfile.mkdtemp(prefix="tt-slurm-")
        os.chmod(self.scratch, 0o755)
        for sub in ("state", "spool", "log"):
            os.mkdir(os.path.join(self.scratch, sub), 0o755)
        key = self._path("munge.key")
        self._run(["mungekey", "--create", "--keyfile=" + key])
        sock = self._path("munge.socket")

        host = socket.gethostname().split(".")[0]
        node = self._run(["slurmd", "-C"]).splitlines()[0].split()
        if not node or not node[0].startswith("NodeName="):
            raise SlurmUnavailable("slurmd -C printed no node line")
        node[0] = "NodeName=" + host
        ctld_port, slurmd_port = _free_ports(2)
        conf = self._path("slurm.conf")
        with open(conf, "w") as f:
            f.write(f"""ClusterName=tttest
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={ctld_port}
SlurmdPort={slurmd_port}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={sock}
StateSaveLocation={self._path("state")}
SlurmdSpoolDir={self._path("spool")}
SlurmctldPidFile={self._path("slurmctld.pid")}
SlurmdPidFile={self._path("slurmd.pid")}
SlurmctldLogFile={self._path("log", "slurmctld.log")}
SlurmdLogFile={self._path("log", "slurmd.log")}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
MailProg=/bin/true
{" ".join(node)} NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=debug Nodes={host} Default=YES MaxTime=INFINITE State=UP
""")
        self.env = dict(os.environ, SLURM_CONF=conf)

        self._spawn("munged", ["munged", "--foreground", "--socket=" + sock, "--key-file=" + key,
                               "--log-file=" + self._path("log", "munged.log"),
                               "--pid-file=" + self._path("munged.pid"),
                               "--seed-file=" + self._path("munged.seed")])
        self._wait_for(lambda: os.path.exists(sock), timeout, "munged's socket")
        self._spawn("slurmctld", ["slurmctld", "-D", "-f", conf])
        self._spawn("slurmd", ["slurmd", "-D", "-N", host, "-f", conf])
        self._wait_for(self._node_idle, timeout, "the node to be idle")

    def stop(self):
        """Cancels every job, then ends slurmd, slurmctld and munged. Safe to call twice."""
        if self.env is not None and self._alive("slurmctld"):
            subprocess.run(["scancel", "--full", "--user=root"], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and self.jobs(ended=False):
                time.sleep(0.5)
        for _, process in reversed(self._daemons):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self._daemons = []
        if self.scratch is not None:
            shutil.rmtree(self.scratch, ignore_errors=True)
            self.scratch = None

    def jobs(self, ended=True):
        """Ids of the jobs the controller knows: all, or only those not ended yet."""
        states = ["-t", "all"] if ended else []
        out = subprocess.run(["squeue", "-h", *states, "-o", "%i"], env=self.env,
                             capture_output=True, text=True, timeout=30)
        return out.stdout.split() if out.returncode == 0 else []

    def logs(self):
        return "".join(f"--- {name}:\n{_tail(self._path('log', name))}"
                       for name in ("munged.log", "slurmctld.log", "slurmd.log"))

    def _path(self, *parts):
        return os.path.join(self.scratch, *parts)

    def _run(self, command):
        done = subprocess.run(command, capture_output=True, text=True, timeout=60,
                              env=self.env or os.environ)
        if done.returncode != 0:
            raise SlurmUnavailable("%s failed: %s" % (" ".join(command), done.stderr.strip()))
        return done.stdout

    def _spawn(self, name, command):
        log = open(self._path("log", name + ".out"), "w")
        self._daemons.append((name, subprocess.Popen(
            command, env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            preexec_fn=_die_with_parent)))
        log.close()

    def _alive(self, name):
        return any(n == name and p.poll() is None for n, p in self._daemons)

    def _node_idle(self):
        out = subprocess.run(["sinfo", "-h", "-N", "-o", "%t"], env=self.env,
                             capture_output=True, text=True, timeout=30)
        return out.returncode == 0 and out.stdout.strip() == "idle"

    def _wait_for(self, ready, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ended = [n for n, p in self._daemons if p.poll() is not None]
            if ended:
                raise SlurmUnavailable("%s ended while waiting for %s\n%s%s" % (
                    ", ".join(ended), what, self._outputs(), self.logs()))
            if ready():
                return
            time.sleep(0.3)
        raise SlurmUnavailable("timed out waiting for %s\n%s%s" % (
            what, self._outputs(), self.logs()))

    def _outputs(self):
        return "".join(f"--- {n}.out:\n{_tail(self._path('log', n + '.out'))}"
                       for n, _ in self._daemons)
