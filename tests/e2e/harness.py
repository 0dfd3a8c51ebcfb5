"""Shared machinery of the end-to-end drivers (python3 standard library only).

Certificates, web roots of random files, processes with their CPU usage, free ports, packet
captures on loopback and their reading with tshark and a TLS key log, and the check of qlog
files. The drivers (interop.py, chromium.py, goodput.py) build on it.
"""

from __future__ import annotations

import base64
import dataclasses
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path
from typing import Iterable, Optional, Sequence

REPO = Path(__file__).resolve().parents[2]

# Exit code of a driver whose cases were all skipped (CTest's SKIP_RETURN_CODE).
EXIT_SKIPPED = 77


class Skip(Exception):
    """The case cannot run on this machine (a missing tool or permission); not a failure."""


class Failure(Exception):
    """The case ran and failed; the text is the short reason."""


def find_tool(name: str) -> Optional[str]:
    """The path of a program, also looking in the sbin directories a plain user's PATH lacks."""
    found = shutil.which(name)
    if found:
        return found
    for d in ("/usr/sbin", "/sbin", "/usr/local/sbin"):
        p = Path(d) / name
        if p.is_file() and os.access(p, os.X_OK):
            return str(p)
    return None


def need_tool(name: str) -> str:
    path = find_tool(name)
    if path is None:
        raise Skip(f"{name} is not installed (scripts/setup.sh installs it)")
    return path


# ---- sizes and files ----

_UNITS = {"": 1, "B": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def parse_size(text: str) -> int:
    """'1K' is 1024 bytes, '10M' 10 MiB, '1G' 1 GiB, '123' 123 bytes."""
    m = re.fullmatch(r"(\d+)([BKMG]?)", text.strip().upper())
    if not m:
        raise ValueError(f"not a size: {text!r}")
    return int(m.group(1)) * _UNITS[m.group(2)]


def format_size(n: int) -> str:
    for unit in ("G", "M", "K"):
        if n >= _UNITS[unit] and n % _UNITS[unit] == 0:
            return f"{n // _UNITS[unit]}{unit}"
    return str(n)


def write_random_file(path: Path, size: int) -> None:
    """Random bytes, so that no layer can compress them and every byte is worth checking."""
    chunk = 1 << 20
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(chunk, left)
            f.write(os.urandom(n))
            left -= n


def make_webroot(www: Path, files: dict[str, int]) -> None:
    """Creates www with the named files of the given sizes (random bytes)."""
    www.mkdir(parents=True, exist_ok=True)
    for name, size in files.items():
        write_random_file(www / name, size)


def same_bytes(a: Path, b: Path) -> Optional[str]:
    """None when both files hold the same bytes, else a short description of the difference."""
    if not b.exists():
        return f"{b.name} missing"
    sa, sb = a.stat().st_size, b.stat().st_size
    if sa != sb:
        return f"{b.name} has {sb} bytes, expected {sa}"
    with open(a, "rb") as fa, open(b, "rb") as fb:
        offset = 0
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                i = next(i for i in range(min(len(x), len(y))) if x[i] != y[i])
                return f"{b.name} differs from byte {offset + i}"
            if not x:
                return None
            offset += len(x)


# ---- certificates ----


def _run_quiet(argv: Sequence[str], cwd: Optional[Path] = None) -> None:
    r = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise Failure(f"{argv[0]} failed: {r.stdout.strip()[-300:]}")


def make_certs(certs: Path) -> Path:
    """A test CA and a leaf certificate for localhost, 127.0.0.1 and ::1 (ECDSA P-256), as the
    harness provides them: certs/cert.pem (leaf, then CA) and certs/priv.key. Kept and reused
    while they stay valid for another day."""
    cert, key = certs / "cert.pem", certs / "priv.key"
    openssl = need_tool("openssl")
    if cert.exists() and key.exists():
        r = subprocess.run([openssl, "x509", "-in", str(cert), "-noout", "-checkend", "86400"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode == 0:
            return certs
    certs.mkdir(parents=True, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _run_quiet([openssl, "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
                "-subj", "/CN=corvane test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign"], cwd=certs)
    _run_quiet([openssl, "req", "-new", *ec, "-keyout", "priv.key", "-out", "leaf.csr",
                "-subj", "/CN=localhost"], cwd=certs)
    (certs / "leaf.ext").write_text(
        "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
        "extendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n"
        "basicConstraints=critical,CA:FALSE\n")
    _run_quiet([openssl, "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "leaf.pem", "-days", "30", "-extfile", "leaf.ext"],
               cwd=certs)
    cert.write_bytes((certs / "leaf.pem").read_bytes() + (certs / "ca.pem").read_bytes())
    return certs


def spki_sha256_base64(cert_pem: Path) -> str:
    """The base64 SHA-256 of the first certificate's SubjectPublicKeyInfo (Chromium's
    --ignore-certificate-errors-spki-list)."""
    openssl = need_tool("openssl")
    pub = subprocess.run([openssl, "x509", "-in", str(cert_pem), "-pubkey", "-noout"],
                         check=True, capture_output=True).stdout
    der = subprocess.run([openssl, "pkey", "-pubin", "-outform", "der"], input=pub,
                         check=True, capture_output=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


# ---- ports ----


def free_port(kind: int = socket.SOCK_DGRAM, host: str = "127.0.0.1") -> int:
    """A port that is free now (another process may still take it before we bind it again)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, kind) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def port_bound(port: int, tcp: bool = False) -> bool:
    """Whether a local UDP socket is bound to the port, or with tcp a TCP socket listens on it
    (from /proc/net/{udp,udp6,tcp,tcp6})."""
    for table in (("/proc/net/tcp", "/proc/net/tcp6") if tcp else
                  ("/proc/net/udp", "/proc/net/udp6")):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 3 and int(fields[1].rsplit(":", 1)[1], 16) == port and (
                    not tcp or fields[3] == "0A"):  # 0A: LISTEN
                return True
    return False


# ---- processes ----


class Proc:
    """A child process with its output in a file; wait and stop report its CPU seconds."""

    def __init__(self, argv: Sequence[str], log: Path, env: Optional[dict[str, str]] = None,
                 cwd: Optional[Path] = None, stdin=subprocess.DEVNULL, pass_fds=()):
        self.argv = list(argv)
        self.log = log
        log.parent.mkdir(parents=True, exist_ok=True)
        self._out = open(log, "wb")
        self.started = time.monotonic()
        self.p = subprocess.Popen(self.argv, stdout=self._out, stderr=subprocess.STDOUT,
                                  stdin=stdin, env=env, cwd=cwd, pass_fds=pass_fds)
        self.pid = self.p.pid
        self.returncode: Optional[int] = None
        self.cpu_seconds = 0.0  # user + system, once reaped
        self.wall_seconds = 0.0
        self.killed_by_us = False

    def _reap(self, block: bool) -> bool:
        if self.returncode is not None:
            return True
        pid, status, ru = os.wait4(self.pid, 0 if block else os.WNOHANG)
        if pid == 0:
            return False
        self.returncode = os.waitstatus_to_exitcode(status)
        self.p.returncode = self.returncode  # keep Popen from waiting on a reaped child
        self.cpu_seconds = ru.ru_utime + ru.ru_stime
        self.wall_seconds = time.monotonic() - self.started
        self._out.close()
        return True

    def running(self) -> bool:
        return not self._reap(False)

    def wait(self, timeout: float) -> Optional[int]:
        """The exit code (negative: killed by that signal), or None on time-out."""
        deadline = time.monotonic() + timeout
        while not self._reap(False):
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.005)
        return self.returncode

    def stop(self, sig: int = signal.SIGTERM, grace: float = 3.0) -> int:
        """Ends the process (signal, then SIGKILL after the grace time) and returns its code."""
        if self.running():
            self.killed_by_us = True
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
            if self.wait(grace) is None:
                os.kill(self.pid, signal.SIGKILL)
                self._reap(True)
        return self.returncode

    def output(self) -> str:
        try:
            return self.log.read_text(errors="replace")
        except OSError:
            return ""


def wait_until_bound(proc: Proc, port: int, timeout: float = 10.0) -> None:
    """Waits until the server process has bound the UDP port; fails if it exits first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not proc.running():
            raise Failure(f"server exited with {proc.returncode} before listening "
                          f"(output: {tail(proc.output())})")
        if port_bound(port):
            return
        time.sleep(0.02)
    raise Failure(f"server did not bind UDP port {port} within {timeout:.0f} s")


def tail(text: str, n: int = 200) -> str:
    text = " ".join(text.split())
    return text if len(text) <= n else "..." + text[-n:]


# ---- relay ----


def default_relay_bin() -> Optional[Path]:
    for preset in ("release", "debug", "asan"):
        p = REPO / "build" / preset / "tests" / "relay" / "udp-relay"
        if p.exists():
            return p
    return None


class Relay:
    """The project's UDP relay between client and server (tests/relay)."""

    def __init__(self, binary: Path, server_port: int, percent: float, seed: int, log: Path,
                 gso: bool = True):
        argv = [str(binary), "--listen", "127.0.0.1:0", "--server", f"127.0.0.1:{server_port}",
                "--impair", str(percent), "--seed", str(seed)]
        if not gso:
            argv.append("--no-gso")  # a capture cannot split offload batches
        self.proc = Proc(argv, log)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.proc.output())
            if m:
                self.port = int(m.group(1))
                return
            if not self.proc.running():
                break
            time.sleep(0.01)
        self.proc.stop()
        raise Failure(f"udp-relay did not start: {tail(self.proc.output())}")

    def stop(self) -> str:
        """Stops it and returns its statistics lines."""
        self.proc.stop(signal.SIGTERM)
        return "\n".join(l for l in self.proc.output().splitlines() if "=" in l)


# ---- packet capture and tshark ----


class Capture:
    """dumpcap on loopback for the given UDP ports. Skip when capturing is not permitted."""

    def __init__(self, pcap: Path, ports: Iterable[int]):
        dumpcap = need_tool("dumpcap")
        self.pcap = pcap
        filt = " or ".join(f"udp port {p}" for p in ports)
        # A large buffer: the tests run beside busy builds, and a dropped packet in the capture
        # reads as a fault of the peers.
        self.proc = Proc([dumpcap, "-q", "-B", "64", "-i", "lo", "-f", filt, "-w", str(pcap)],
                         pcap.with_suffix(".dumpcap.log"))
        # dumpcap creates the file once the capture is running.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if not self.proc.running():
                raise Skip(f"dumpcap cannot capture on lo: {tail(self.proc.output())}")
            if pcap.exists() and pcap.stat().st_size > 0:
                time.sleep(0.3)  # the filter is attached; give the kernel a moment
                return
            time.sleep(0.02)
        self.proc.stop()
        raise Skip("dumpcap did not start capturing within 5 s")

    def stop(self) -> None:
        time.sleep(0.3)  # let the last packets reach the file
        self.proc.stop(signal.SIGINT, grace=5)


@dataclasses.dataclass
class QuicPacket:
    """One QUIC packet of a captured datagram, its dissected fields flattened by name."""
    frame: int
    src_port: int
    dst_port: int
    connection: Optional[int]  # tshark's connection number
    fields: dict[str, list[str]]

    def values(self, name: str) -> list[str]:
        return self.fields.get(name, [])

    def first(self, name: str) -> Optional[str]:
        v = self.fields.get(name)
        return v[0] if v else None

    @property
    def version(self) -> Optional[int]:
        v = self.first("quic.version")
        return int(v, 16) if v is not None else None

    @property
    def long_type(self) -> Optional[str]:
        """'initial', '0rtt', 'handshake', 'retry', 'vn' for long headers; None for short."""
        if self.first("quic.header_form") != "1":
            return None
        version = self.version
        if version == 0:
            return "vn"
        if version == VERSION_2:
            raw = self.first("quic.long.packet_type_v2")
            names = {"1": "initial", "2": "0rtt", "3": "handshake", "0": "retry"}
        else:
            raw = self.first("quic.long.packet_type")
            names = {"0": "initial", "1": "0rtt", "2": "handshake", "3": "retry"}
        return names.get(raw or "", "unknown")

    def frame_types(self) -> list[int]:
        return [int(v, 0) for v in self.values("quic.frame_type")]

    def handshake_types(self) -> list[int]:
        return [int(v) for v in self.values("tls.handshake.type")]


VERSION_1 = 0x00000001
VERSION_2 = 0x6B3343CF


def is_greased_version(v: int) -> bool:
    """A reserved version of the form 0x?a?a?a?a (RFC 9000 section 15)."""
    return v & 0x0F0F0F0F == 0x0A0A0A0A


def _flatten(obj, into: dict[str, list[str]]) -> None:
    if isinstance(obj, dict):
        for k, v in obj.items():
            if isinstance(v, (dict, list)):
                if isinstance(v, list) and all(isinstance(x, str) for x in v):
                    into.setdefault(k, []).extend(v)
                else:
                    _flatten(v, into)
            else:
                into.setdefault(k, []).append(str(v))
    elif isinstance(obj, list):
        for x in obj:
            _flatten(x, into)


class Trace:
    """A capture read with tshark, the key log decrypting it."""

    def __init__(self, pcap: Path, keylog: Optional[Path], ports: Iterable[int]):
        self.tshark = need_tool("tshark")
        self.pcap = pcap
        self.args = ["-r", str(pcap), "-n"]
        if keylog is not None and keylog.exists():
            self.args += ["-o", f"tls.keylog_file:{keylog}"]
        for p in ports:
            self.args += ["-d", f"udp.port=={p},quic"]
        self._long: Optional[list[QuicPacket]] = None

    def _tshark(self, extra: Sequence[str]) -> str:
        r = subprocess.run([self.tshark, *self.args, *extra], capture_output=True, text=True)
        if r.returncode != 0:
            raise Failure(f"tshark failed: {tail(r.stderr)}")
        return r.stdout

    def long_header_packets(self) -> list[QuicPacket]:
        """Every long-header QUIC packet (handshakes, 0-RTT, Retry, Version Negotiation), each
        with its frames and the TLS messages they carry."""
        if self._long is None:
            out = self._tshark(["-Y", "quic.header_form == 1", "-T", "json",
                                "--no-duplicate-keys", "-J", "frame udp quic"])
            self._long = []
            for entry in json.loads(out or "[]"):
                layers = entry["_source"]["layers"]
                frame = int(layers["frame"]["frame.number"])
                udp = layers["udp"]
                src, dst = int(udp["udp.srcport"]), int(udp["udp.dstport"])
                quic = layers.get("quic", [])
                packets = quic if isinstance(quic, list) else [quic]
                connection = None
                for q in packets:
                    fields: dict[str, list[str]] = {}
                    _flatten(q, fields)
                    if fields.get("quic.connection.number"):
                        connection = int(fields["quic.connection.number"][0])
                    self._long.append(QuicPacket(frame, src, dst, connection, fields))
        return self._long

    def problems(self) -> list[tuple[int, int, str]]:
        """Malformed packets and expert warnings or errors (failed decryption among them):
        (frame number, UDP destination port, messages)."""
        out = self._tshark(["-Y", "_ws.malformed || _ws.expert.severity >= 6291456", "-T",
                            "fields", "-E", "occurrence=a", "-E", "aggregator=;", "-e",
                            "frame.number", "-e", "udp.dstport", "-e", "_ws.expert.message"])
        rows = []
        for line in out.splitlines():
            parts = line.split("\t")
            if len(parts) == 3 and parts[0]:
                rows.append((int(parts[0]), int(parts[1] or 0), parts[2] or "malformed"))
        return rows

    def summary(self, server_port: int) -> str:
        """One line per long-header packet, for reading a failed case."""
        lines = []
        for p in self.long_header_packets():
            who = "server" if p.src_port == server_port else "client"
            ext = ",".join(p.values("tls.handshake.extension.type"))
            extra = ""
            if p.long_type == "vn":
                extra = " versions=" + ",".join(p.values("quic.supported_version"))
            lines.append(f"{p.frame:6} {who:6} conn={p.connection} {p.long_type or '1rtt':9} "
                         f"v={p.first('quic.version')} frames={p.frame_types()} "
                         f"tls={p.handshake_types()} ext=[{ext}]{extra}")
        return "\n".join(lines) + "\n"

    def stream_frames(self) -> list[tuple[int, int, int, bool]]:
        """Every STREAM frame in capture order: (frame number, UDP source port, stream ID,
        FIN)."""
        out = self._tshark(["-Y", "quic.stream.stream_id", "-T", "fields", "-E", "occurrence=a",
                            "-E", "aggregator=,", "-e", "frame.number", "-e", "udp.srcport",
                            "-e", "quic.stream.stream_id", "-e", "quic.stream.fin"])
        rows = []
        for line in out.splitlines():
            parts = line.split("\t")
            if len(parts) != 4 or not parts[2]:
                continue
            ids, fins = parts[2].split(","), parts[3].split(",")
            for sid, fin in zip(ids, fins):
                rows.append((int(parts[0]), int(parts[1]), int(sid, 0),
                             fin in ("1", "True", "true")))
        return rows

    def key_phase_senders(self) -> set[int]:
        """The UDP source ports of short-header packets sent in an odd key phase."""
        out = self._tshark(["-Y", "quic.header_form == 0 && quic.key_phase == 1", "-T",
                            "fields", "-e", "udp.srcport"])
        return {int(p) for p in out.split()}


# ---- qlog ----


def check_qlog_files(qlog_dir: Path, fmt: str, expected: Optional[int]) -> list[str]:
    """Problems with the qlog files in qlog_dir: one file per connection (when expected is
    given), each valid. fmt 'ndjson': every line a JSON object, the first the trace header,
    the name the hexadecimal encoding of the ODCID's text; fmt 'json-seq' (ngtcp2): records
    each starting with the record separator 0x1e."""
    suffix = ".qlog" if fmt == "ndjson" else ".sqlog"
    files = sorted(qlog_dir.glob(f"*{suffix}")) if qlog_dir.is_dir() else []
    problems = []
    if expected is not None and len(files) != expected:
        problems.append(f"{len(files)} qlog files in {qlog_dir}, expected {expected}")
    for f in files:
        data = f.read_bytes()
        if fmt == "ndjson":
            problems += _check_ndjson(f, data)
        else:
            problems += _check_json_seq(f, data)
    return problems


def _check_ndjson(f: Path, data: bytes) -> list[str]:
    if not data.endswith(b"\n"):
        return [f"{f.name}: does not end with a line feed"]
    lines = data[:-1].split(b"\n")
    records = []
    for i, line in enumerate(lines, 1):
        try:
            records.append(json.loads(line))
        except ValueError as e:
            return [f"{f.name}: line {i} is not JSON ({e})"]
    head = records[0]
    if not isinstance(head, dict) or head.get("qlog_format") != "NDJSON":
        return [f"{f.name}: the first line is not an NDJSON trace header"]
    problems = []
    odcid = head.get("trace", {}).get("common_fields", {}).get("ODCID")
    try:
        name_text = bytes.fromhex(f.name[:-len(".qlog")]).decode()
    except ValueError:
        name_text = None
    if odcid is None or name_text != odcid:
        problems.append(f"{f.name}: the name does not encode the header's ODCID {odcid!r}")
    last = -1.0
    for i, r in enumerate(records[1:], 2):
        if not (isinstance(r, dict) and {"time", "name", "data"} <= r.keys()):
            problems.append(f"{f.name}: line {i} is not an event with time, name and data")
            break
        if r["time"] < last:
            problems.append(f"{f.name}: line {i} goes back in time")
            break
        last = r["time"]
    return problems


def _check_json_seq(f: Path, data: bytes) -> list[str]:
    if not data.startswith(b"\x1e"):
        return [f"{f.name}: does not start with a record separator"]
    for i, rec in enumerate(data.split(b"\x1e")[1:], 1):
        try:
            json.loads(rec)
        except ValueError as e:
            return [f"{f.name}: record {i} is not JSON ({e})"]
    return []


# ---- key logs ----


def merge_keylogs(out: Path, parts: Iterable[Path]) -> Path:
    """One key log from several (tshark reads one file); duplicate lines do no harm."""
    with open(out, "wb") as f:
        for p in parts:
            if p.exists():
                f.write(p.read_bytes())
    return out


def is_root() -> bool:
    return os.geteuid() == 0
