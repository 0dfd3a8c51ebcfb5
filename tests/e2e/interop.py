#!/usr/bin/env python3
"""Runs interop test cases the way the QUIC interop harness does.

For each case: a certificate chain in CERTS (made once per output directory), a web root of
random files, the server on loopback on a free port, the client with the URLs, then the
checks: every downloaded file byte for byte, the exit codes, the server still alive, the
qlog files, and, on a capture of the server's port read by tshark with the key logs, what the
case is about on the wire. Either side is "ours" (interop-server, interop-client: driven
through their environment) or "ngtcp2" (Debian's gtlsserver, gtlsclient: driven through
their command lines). A UDP relay that drops, duplicates and reorders datagrams can sit in
between (--relay PERCENT).

  tests/e2e/interop.py --server ngtcp2 --client ngtcp2 --case transfer retry
  tests/e2e/interop.py --server ours --client ours --all
  tests/e2e/interop.py --server ngtcp2 --client ngtcp2 --case transfer --relay 5 --sizes 10M
  tests/e2e/interop.py --failures client          # our programs' failure table
  tests/e2e/interop.py --table                    # which case runs with which peer

Prints one line per case (PASS, FAIL with the reason, or SKIP with why) and where its logs
are; exits 0 when nothing failed, 1 when something failed, 77 when everything was skipped.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import shutil
import sys
import time
import traceback
from pathlib import Path
from typing import Callable, Optional

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import Failure, Skip  # noqa: E402

# ---- the cases ----


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    sizes: tuple[str, ...]  # the web root's files, one URL each
    # Handshakes the capture and the client's qlog files must show; None: not counted.
    connections: Optional[int]
    # Checks on the capture beyond the common ones (version, problems, handshake count).
    wire: Optional[Callable] = None
    # The case is about the wire: without a capture it cannot pass, so it is skipped.
    needs_capture: bool = False
    timeout: float = 60.0
    # The TESTCASE our server gets, when the case is not one of the programs' own.
    server_testcase: Optional[str] = None


# Which side can take part in which case: True, or why not. Our server refuses "multiconnect"
# by design (not one of its test cases: it exits 127, which the harness reads as unsupported).
YES = True
SUPPORT: dict[str, dict[str, object]] = {
    "handshake": {},
    "transfer": {},
    "http3": {},
    "retry": {},
    "chacha20": {},
    "transportparameter": {},
    "resumption": {},
    "zerortt": {},
    "multihandshake": {},
    "multiconnect": {"ours-server": "not one of interop-server's test cases (exits 127)"},
    "versionnegotiation": {},
    "qlog": {},
    "follow": {"ngtcp2-client": "gtlsclient cannot request the path a response names"},
    "goodput": {},
    "optimize": {},
    # Not a test case of our programs: gtlsclient updates the keys during a transfer, which
    # our server (told "transfer") must follow.
    "keyupdate": {"ours-client": "interop-client starts no key update in its test cases"},
}
# Versions: ours <-> ours runs QUIC v1 only (interop-client dials v1 first in every case;
# only "versionnegotiation" starts it with v2, expecting refusal). gtlsserver and gtlsclient
# speak v1 and the v2 draft, not the final v2 (0x6b3343cf). QUIC v2 end to end is Chromium
# against our server: tests/e2e/chromium.py --quic-version 2.


def supported(case: str, side: str) -> object:
    return SUPPORT[case].get(side, YES)


def print_table() -> None:
    sides = ["ours-server", "ngtcp2-server", "ours-client", "ngtcp2-client"]
    print(f"{'case':20}" + "".join(f"{s:15}" for s in sides))
    notes = []
    for case in CASES:
        row = f"{case:20}"
        for s in sides:
            v = supported(case, s)
            if v is YES:
                row += f"{'yes':15}"
            else:
                notes.append(f"  {case}, {s}: {v}")
                row += f"{'no (' + str(len(notes)) + ')':15}"
        print(row)
    print("\n".join(f"({i}) {n.strip()}" for i, n in enumerate(notes, 1)))
    print("v2: not with ngtcp2 (v1 and the v2 draft only) and not ours <-> ours (the client "
          "dials v1); Chromium against our server covers it (chromium.py --quic-version 2).")


# ---- wire checks (each returns a list of problems) ----


def server_packets(trace: harness.Trace, ctx: "Run") -> list[harness.QuicPacket]:
    return [p for p in trace.long_header_packets() if p.src_port == ctx.server_port]


def client_packets(trace: harness.Trace, ctx: "Run") -> list[harness.QuicPacket]:
    return [p for p in trace.long_header_packets() if p.dst_port == ctx.server_port]


def connections_with(trace, ctx, handshake_type: int) -> list[int]:
    """tshark's numbers of the connections in which the server sent that TLS message."""
    return sorted({p.connection for p in server_packets(trace, ctx)
                   if handshake_type in p.handshake_types() and p.connection is not None})


def by_connection(packets):
    out: dict[int, list[harness.QuicPacket]] = {}
    for p in packets:
        out.setdefault(p.connection, []).append(p)
    return out


def wire_retry(trace, ctx):
    problems = []
    if not any(p.long_type == "retry" for p in server_packets(trace, ctx)):
        problems.append("no Retry packet from the server")
    tokens = [int(v) for p in client_packets(trace, ctx) if p.long_type == "initial"
              for v in p.values("quic.token_length")]
    if not any(t > 0 for t in tokens):
        problems.append("no client Initial carries the Retry token")
    return problems


def wire_chacha20(trace, ctx):
    suites = {s for p in server_packets(trace, ctx) if 2 in p.handshake_types()
              for s in p.values("tls.handshake.ciphersuite")}
    if suites != {"0x1303"}:
        return [f"the server chose cipher suites {sorted(suites)}, expected only 0x1303 "
                "(TLS_CHACHA20_POLY1305_SHA256)"]
    return []


def wire_transportparameter(trace, ctx):
    values = {v for p in server_packets(trace, ctx)
              for v in p.values("tls.quic.parameter.initial_max_streams_bidi")}
    if values != {"10"}:
        return [f"the server's initial_max_streams_bidi is {sorted(values) or 'absent'}, "
                "expected 10"]
    return []


def wire_http3(trace, ctx):
    alpn = {v for p in server_packets(trace, ctx) for v in
            p.values("tls.handshake.extensions_alpn_str")}
    return [] if alpn == {"h3"} else [f"the server's ALPN is {sorted(alpn)}, expected h3"]


def _second_connection(trace, ctx) -> tuple[list, list]:
    conns = connections_with(trace, ctx, 2)
    groups = by_connection(trace.long_header_packets())
    if len(conns) < 2:
        return [], []
    return groups.get(conns[0], []), groups.get(conns[1], [])


def wire_resumption(trace, ctx):
    first, second = _second_connection(trace, ctx)
    if not second:
        return ["no second connection to resume"]
    problems = []
    from_server = [p for p in second if p.src_port == ctx.server_port]
    hello = [p for p in from_server if 2 in p.handshake_types()]
    if not any("41" in p.values("tls.handshake.extension.type") for p in hello):
        problems.append("the second ServerHello accepts no pre-shared key (not resumed)")
    if any(11 in p.handshake_types() for p in from_server):
        problems.append("the server sent its certificate again in the second connection")
    if not any(11 in p.handshake_types() for p in first if p.src_port == ctx.server_port):
        problems.append("the first connection shows no certificate (could not decrypt?)")
    return problems


def wire_zerortt(trace, ctx):
    problems = wire_resumption(trace, ctx)
    zero = [p for p in client_packets(trace, ctx) if p.long_type == "0rtt"]
    if not zero:
        return problems + ["no 0-RTT packets from the client"]
    if not any(8 <= t <= 15 for p in zero for t in p.frame_types()):
        problems.append(f"{len(zero)} 0-RTT packets but none carries STREAM data "
                        "(or they could not be decrypted)")
    _, second = _second_connection(trace, ctx)
    ee = [p for p in second if p.src_port == ctx.server_port and 8 in p.handshake_types()]
    if not any("42" in p.values("tls.handshake.extension.type") for p in ee):
        problems.append("the server did not accept 0-RTT (no early_data in its "
                        "EncryptedExtensions)")
    return problems


def wire_versionnegotiation(trace, ctx):
    vns = [p for p in server_packets(trace, ctx) if p.long_type == "vn"]
    if not vns:
        return ["no Version Negotiation packet from the server"]
    problems = []
    for p in vns:
        versions = [int(v, 16) for v in p.values("quic.supported_version")]
        text = ",".join(f"{v:#010x}" for v in versions)
        if harness.VERSION_1 not in versions:
            problems.append(f"Version Negotiation lists {text}: no version 1")
        if not any(harness.is_greased_version(v) for v in versions):
            problems.append(f"Version Negotiation lists {text}: no greased version")
        if ctx.server_kind == "ours" and harness.VERSION_2 in versions:
            problems.append(f"Version Negotiation lists {text}: version 2 although the server "
                            "offers version 1 only in this case")
    return problems


def wire_transfer(trace, ctx):
    """The requests go out in parallel: some request stream (client-initiated bidirectional:
    ID mod 4 == 0) opens while another one's response has not ended. How many overlap depends
    on how the client's threads are scheduled, so one overlap is the proof asked for.

    With the relay in between this is judged on the client's side of it: a request the relay
    dropped reaches the server only when the client repeats it, which may well be after a
    small first response has ended, although the client sent both at once."""
    peer_port = ctx.server_port
    if ctx.client_trace is not None:
        trace, peer_port = ctx.client_trace, ctx.connect_port
    opened: set[int] = set()
    ended: set[int] = set()
    most = 0
    for _, src, sid, fin in trace.stream_frames():
        if sid % 4 != 0:
            continue
        if src != peer_port and sid not in opened:
            opened.add(sid)
        if src == peer_port and fin:
            ended.add(sid)
        most = max(most, len(opened - ended))
    if len(ctx.urls()) > 1 and most < 2:
        return [f"the {len(ctx.urls())} requests were not in flight at once (at most {most}; "
                "sent one after another, or not decrypted)"]
    return []


def wire_keyupdate(trace, ctx):
    senders = trace.key_phase_senders()
    problems = []
    if ctx.server_port not in senders:
        problems.append("the server sent no packet in the updated key phase")
    if not senders - {ctx.server_port}:
        problems.append("the client sent no packet in the updated key phase")
    return problems


def wire_common(trace: harness.Trace, ctx: "Run") -> list[str]:
    found = trace.problems()
    if ctx.case.name == "versionnegotiation" and ctx.client_kind == "ngtcp2":
        # gtlsclient sends v1-format packets with the v2 number, which tshark misreads.
        found = [f for f in found if f[1] != ctx.server_port]
    if ctx.opts.relay:
        # tshark recovers a truncated packet number from the packets before it in the capture,
        # so a datagram the relay delivered late can decode to a wrong number and fail to
        # decrypt. Those failures are the capture's, not the peers'.
        late = [f for f in found if "Decryption failed" in f[2]]
        if late:
            ctx.notes.append(f"{len(late)} reordered packets tshark could not decrypt")
        found = [f for f in found if f not in late]
    problems = [f"tshark: frame {f}: {m}" for f, _, m in found[:5]]
    if ctx.case.name != "versionnegotiation":
        versions = {p.version for p in trace.long_header_packets() if p.version}
        if versions - {harness.VERSION_1}:
            problems.append("QUIC versions on the wire: " +
                            ",".join(f"{v:#010x}" for v in sorted(versions)) + ", expected v1")
    expected = ctx.expected_connections()
    if expected is not None:
        got = len(connections_with(trace, ctx, 2))
        if got != expected:
            problems.append(f"{got} handshakes on the wire, expected {expected}")
    return problems


# ---- the cases, with their files ----

CASES: dict[str, Case] = {c.name: c for c in [
    Case("handshake", ("1K",), 1),
    Case("transfer", ("1K", "64K", "1M", "3M", "5M"), 1, wire_transfer),
    Case("http3", ("1K", "1M", "3M"), 1, wire_http3),
    Case("retry", ("1K", "32K"), 1, wire_retry, needs_capture=True),
    Case("chacha20", ("1K", "1M"), 1, wire_chacha20, needs_capture=True),
    Case("transportparameter", ("1K",), 1, wire_transportparameter, needs_capture=True),
    Case("resumption", ("1K", "2K", "3K"), 2, wire_resumption, needs_capture=True),
    Case("zerortt", ("1K", "2K", "3K", "4K"), 2, wire_zerortt, needs_capture=True),
    Case("multihandshake", ("1K", "2K", "3K"), None),  # one per URL: see expected_connections
    Case("multiconnect", ("1K", "2K", "3K"), None),
    Case("versionnegotiation", ("1K",), 0, wire_versionnegotiation, needs_capture=True),
    Case("qlog", ("1K", "1M"), 1),
    Case("follow", ("1K",), 1),
    Case("goodput", ("100M",), 1, timeout=300.0),
    Case("optimize", ("1K", "1M"), 1),
    Case("keyupdate", ("1K", "5M"), 1, wire_keyupdate, needs_capture=True,
         server_testcase="transfer"),
]}

NGTCP2_CHACHA = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305"
FOLLOW_FILE = "follow.txt"
FOLLOWED_FILE = "followed.bin"


# ---- one run of a case ----


@dataclasses.dataclass
class Options:
    out: Path
    server_bin: Optional[Path]
    client_bin: Optional[Path]
    relay_bin: Optional[Path]
    relay: Optional[float]
    seed: int
    capture: Optional[bool]  # None: capture unless the case is goodput
    sizes: Optional[list[str]]
    keep: bool
    log_level: Optional[str]


class Run:
    """Everything about one case run: its directory layout, files, ports and processes."""

    def __init__(self, case: Case, server_kind: str, client_kind: str, opts: Options,
                 label: Optional[str] = None):
        self.case, self.server_kind, self.client_kind, self.opts = case, server_kind, client_kind, opts
        suffix = f".relay{opts.relay:g}" if opts.relay is not None else ""
        self.dir = opts.out / f"{label or case.name}.{server_kind}-{client_kind}{suffix}"
        if self.dir.exists():
            shutil.rmtree(self.dir)
        self.dir.mkdir(parents=True)
        self.certs = harness.make_certs(opts.out / "certs")
        self.www = self.dir / "www"
        self.downloads = self.dir / "downloads"
        self.downloads.mkdir()
        self.server_logs = self.dir / "server"
        self.client_logs = self.dir / "client"
        self.server_logs.mkdir()
        self.client_logs.mkdir()
        self.server_qlog = self.dir / "qlog-server"
        self.client_qlog = self.dir / "qlog-client"
        self.server_keys = self.dir / "keys-server.log"
        self.client_keys = self.dir / "keys-client.log"
        self.pcap = self.dir / "trace.pcapng"
        # With the relay: the client's side of it as well (the main capture is the server's).
        self.client_pcap = self.dir / "trace-client.pcapng"
        self.client_trace: Optional[harness.Trace] = None
        self.files = self._make_files()
        self.server_port = 0
        self.connect_port = 0
        self.capturing = False
        self.notes: list[str] = []

    def _make_files(self) -> dict[str, int]:
        """The web root; returns the files the client must end up with (name -> size)."""
        sizes = self.opts.sizes or list(self.case.sizes)
        files = {f"{self.case.name}-{i}-{s.lower()}.bin": harness.parse_size(s)
                 for i, s in enumerate(sizes, 1)}
        harness.make_webroot(self.www, files)
        if self.case.name == "follow":
            # The first response names the path of the second request.
            target = next(iter(files))
            (self.www / FOLLOWED_FILE).write_bytes((self.www / target).read_bytes())
            (self.www / target).unlink()
            (self.www / FOLLOW_FILE).write_text("/" + FOLLOWED_FILE)
            files = {FOLLOW_FILE: len(FOLLOWED_FILE) + 1,
                     FOLLOWED_FILE: (self.www / FOLLOWED_FILE).stat().st_size}
        return files

    def urls(self) -> list[str]:
        names = [FOLLOW_FILE] if self.case.name == "follow" else list(self.files)
        return [f"https://127.0.0.1:{self.connect_port}/{n}" for n in names]

    def expected_connections(self) -> Optional[int]:
        if self.case.name in ("multihandshake", "multiconnect"):
            return len(self.urls())
        return self.case.connections

    def base_env(self) -> dict[str, str]:
        env = dict(os.environ)
        for k in ("LOGS", "TESTCASE", "CERTS", "IP", "PORT", "WWW", "DOWNLOADS", "SSLKEYLOGFILE",
                  "QLOGDIR"):
            env.pop(k, None)
        if self.opts.log_level:
            env["CORVANE_LOG_LEVEL"] = self.opts.log_level
        if self.capturing:
            env["CORVANE_DISABLE_GSO"] = "true"  # tshark cannot split GSO batches
        return env


# ---- the sides ----


class OursServer:
    kind = "ours"

    def __init__(self, binary: Path):
        self.binary = binary

    def start(self, run: Run) -> harness.Proc:
        env = run.base_env()
        env.update(LOGS=str(run.server_logs),
                   TESTCASE=run.case.server_testcase or run.case.name, CERTS=str(run.certs),
                   IP="127.0.0.1", PORT=str(run.server_port), WWW=str(run.www),
                   SSLKEYLOGFILE=str(run.server_keys), QLOGDIR=str(run.server_qlog))
        return harness.Proc([str(self.binary)], run.dir / "server.out", env=env)

    def qlog_expectation(self, run: Run) -> Optional[tuple[str, Optional[int]]]:
        # Only the "qlog" case writes qlog files, although QLOGDIR is always set.
        return ("ndjson", run.expected_connections() if run.case.name == "qlog" else 0)


class Ngtcp2Server:
    kind = "ngtcp2"

    def __init__(self):
        self.binary = harness.need_tool("gtlsserver")

    def start(self, run: Run) -> harness.Proc:
        case = run.case.name
        argv = [self.binary, "-d", str(run.www)]
        argv += ["-q"] if case == "goodput" else ["--no-quic-dump", "--no-http-dump"]
        if run.capturing:
            argv.append("--max-gso-dgrams=1")
        if case == "retry":
            argv.append("--validate-addr")
        if case == "chacha20":
            argv.append(f"--ciphers={NGTCP2_CHACHA}")
        if case == "transportparameter":
            argv.append("--max-streams-bidi=10")
        if case == "qlog":
            run.server_qlog.mkdir()
            argv.append(f"--qlog-dir={run.server_qlog}")
        argv += ["127.0.0.1", str(run.server_port), str(run.certs / "priv.key"),
                 str(run.certs / "cert.pem")]
        env = run.base_env()
        env["SSLKEYLOGFILE"] = str(run.server_keys)
        return harness.Proc(argv, run.dir / "server.out", env=env)

    def qlog_expectation(self, run: Run):
        return ("json-seq", run.expected_connections()) if run.case.name == "qlog" else None


class OursClient:
    kind = "ours"

    def __init__(self, binary: Path):
        self.binary = binary

    def run(self, run: Run, deadline: float) -> list[harness.Proc]:
        env = run.base_env()
        env.update(LOGS=str(run.client_logs), TESTCASE=run.case.name,
                   DOWNLOADS=str(run.downloads), SSLKEYLOGFILE=str(run.client_keys),
                   QLOGDIR=str(run.client_qlog))
        p = harness.Proc([str(self.binary), *run.urls()], run.dir / "client.out", env=env)
        if p.wait(max(1.0, deadline - time.monotonic())) is None:
            p.stop()
        return [p]

    def judge(self, procs: list[harness.Proc]) -> Optional[str]:
        p = procs[0]
        if p.killed_by_us:
            return f"client timed out (killed after {p.wall_seconds:.0f} s)"
        if p.returncode != 0:
            return f"client exited with {p.returncode}: {harness.tail(p.output())}"
        return None

    def qlog_expectation(self, run: Run):
        # interop-client traces every connection of every case; a refused dial may or may
        # not leave a file, so the count is not checked for version negotiation.
        count = None if run.case.name == "versionnegotiation" else run.expected_connections()
        return ("ndjson", count)


class Ngtcp2Client:
    kind = "ngtcp2"

    def __init__(self):
        self.binary = harness.need_tool("gtlsclient")

    def _argv(self, run: Run, urls: list[str], extra: list[str]) -> list[str]:
        case = run.case.name
        argv = [self.binary, "--exit-on-all-streams-close", f"--download={run.downloads}"]
        argv += ["-q"] if case == "goodput" else ["--no-quic-dump", "--no-http-dump"]
        if case == "chacha20":
            argv.append(f"--ciphers={NGTCP2_CHACHA}")
        if case == "versionnegotiation":
            # Starting with the final v2, which gtlsclient cannot speak, provokes a Version
            # Negotiation from a v1-only server; gtlsclient then gives up.
            argv.append("--version=0x6b3343cf")
        if case == "qlog":
            run.client_qlog.mkdir(exist_ok=True)
            argv.append(f"--qlog-dir={run.client_qlog}")
        if case == "keyupdate":
            # Before the server's own first update (a server may update after 100 packets): a
            # gtlsclient whose update comes second cannot start it until one of its packets in
            # the new phase is acknowledged, and gives up.
            argv.append("--key-update=1ms")
        return argv + extra + ["127.0.0.1", str(run.connect_port), *urls]

    def run(self, run: Run, deadline: float) -> list[harness.Proc]:
        case, urls = run.case.name, run.urls()
        session = ["--session-file", str(run.dir / "session.pem"), "--tp-file",
                   str(run.dir / "tp.txt")]
        if case in ("resumption", "zerortt"):
            # The first URL on a first connection, which stores the session; the rest on a
            # second one that resumes it (with 0-RTT in zerortt).
            early = ["--disable-early-data"] if case == "resumption" else []
            plan = [(urls[:1], session + ["--disable-early-data"]), (urls[1:], session + early)]
        elif case in ("multihandshake", "multiconnect"):
            plan = [([u], []) for u in urls]
        else:
            plan = [(urls, [])]
        env = dict(run.base_env(), SSLKEYLOGFILE=str(run.client_keys))
        procs = []
        for i, (u, extra) in enumerate(plan, 1):
            p = harness.Proc(self._argv(run, u, extra), run.dir / f"client-{i}.out", env=env)
            procs.append(p)
            if p.wait(max(1.0, deadline - time.monotonic())) is None:
                p.stop()
                break
            if i == 1 and case in ("resumption", "zerortt") and not (
                    run.dir / "session.pem").exists():
                break  # judged below
        self._session_missing = case in ("resumption", "zerortt") and not (
            run.dir / "session.pem").exists()
        return procs

    def judge(self, procs: list[harness.Proc]) -> Optional[str]:
        # gtlsclient exits 0 even after a failed handshake: the files and the wire decide.
        for p in procs:
            if p.killed_by_us:
                return f"gtlsclient timed out (killed after {p.wall_seconds:.0f} s)"
            if p.returncode not in (0, None):
                return f"gtlsclient exited with {p.returncode}: {harness.tail(p.output())}"
        if self._session_missing:
            return "gtlsclient stored no session after the first connection"
        return None

    def qlog_expectation(self, run: Run):
        return ("json-seq", run.expected_connections()) if run.case.name == "qlog" else None


# ---- running a case ----


def relay_note(stats: str) -> str:
    """'relay: 2171+7015 datagrams, dropped 65+209, ...' (client->server + server->client)."""
    rows = {}
    for line in stats.splitlines():
        if "->" in line:
            rows[line.split(":")[0]] = dict(kv.split("=") for kv in line.split(": ", 1)[1].split())
    up, down = rows.get("client->server", {}), rows.get("server->client", {})
    parts = [f"{up.get(k, '?')}+{down.get(k, '?')} {k}"
             for k in ("datagrams", "dropped", "duplicated", "reordered")]
    return "relay: " + ", ".join(parts)


@dataclasses.dataclass
class Result:
    status: str  # PASS, FAIL, SKIP
    case: str
    pairing: str
    reason: str = ""
    seconds: float = 0.0
    where: Optional[Path] = None


def default_binary(name: str, folder: str) -> Optional[Path]:
    env = os.environ.get("CORVANE_INTEROP_" + name.split("-")[1].upper())
    if env:
        return Path(env)
    for preset in ("release", "debug", "asan"):
        p = harness.REPO / "build" / preset / folder / name
        if p.exists():
            return p
    return None


def make_server(kind: str, opts: Options):
    if kind == "ngtcp2":
        return Ngtcp2Server()
    if opts.server_bin is None or not opts.server_bin.exists():
        raise Skip(f"interop-server not found ({opts.server_bin or 'not built'}); "
                   "give --server-bin or CORVANE_INTEROP_SERVER")
    return OursServer(opts.server_bin)


def make_client(kind: str, opts: Options):
    if kind == "ngtcp2":
        return Ngtcp2Client()
    if opts.client_bin is None or not opts.client_bin.exists():
        raise Skip(f"interop-client not found ({opts.client_bin or 'not built'}); "
                   "give --client-bin or CORVANE_INTEROP_CLIENT")
    return OursClient(opts.client_bin)


def run_case(name: str, server_kind: str, client_kind: str, opts: Options) -> Result:
    pairing = f"server={server_kind} client={client_kind}" + (
        f" relay={opts.relay:g}%" if opts.relay is not None else "")
    start = time.monotonic()
    result = Result("PASS", name, pairing)
    run: Optional[Run] = None
    try:
        for side, kind in (("server", server_kind), ("client", client_kind)):
            why = supported(name, f"{kind}-{side}")
            if why is not YES:
                raise Skip(f"{kind} {side}: {why}")
        server, client = make_server(server_kind, opts), make_client(client_kind, opts)
        case = CASES[name]
        run = Run(case, server_kind, client_kind, opts)
        result.where = run.dir
        reason = execute(run, server, client)
        if reason:
            result.status, result.reason = "FAIL", reason
        else:
            result.reason = "; ".join(run.notes)
    except Skip as e:
        result.status, result.reason = "SKIP", str(e)
    except Failure as e:
        result.status, result.reason = "FAIL", str(e)
    except Exception as e:  # a fault of the driver itself: report it like a failure
        result.status, result.reason = "FAIL", f"driver error: {e!r}"
        if run is not None:
            (run.dir / "driver-error.txt").write_text(traceback.format_exc())
    result.seconds = time.monotonic() - start
    if run is not None and result.status == "PASS" and not opts.keep:
        # The logs stay; the random files go (a goodput run leaves hundreds of megabytes).
        shutil.rmtree(run.www, ignore_errors=True)
        shutil.rmtree(run.downloads, ignore_errors=True)
    return result


def execute(run: Run, server, client) -> Optional[str]:
    """Runs the case; returns the reason it failed, or None."""
    case = run.case
    want_capture = run.opts.capture if run.opts.capture is not None else case.name != "goodput"
    capture = client_capture = None
    server_proc = relay = None
    try:
        for attempt in range(3):
            run.server_port = harness.free_port()
            run.connect_port = run.server_port
            if want_capture:
                try:
                    capture = harness.Capture(run.pcap, [run.server_port])
                    run.capturing = True
                except Skip as e:
                    if case.needs_capture:
                        raise
                    run.notes.append(f"no capture: {e}")
            server_proc = server.start(run)
            try:
                harness.wait_until_bound(server_proc, run.server_port)
                break
            except Failure:
                if server_proc.returncode == 127:
                    return f"server refused the test case (exit 127): " \
                           f"{harness.tail(server_proc.output())}"
                if attempt == 2 or "bind" not in server_proc.output().lower():
                    raise
                # Someone took the port between our check and the server's bind: again.
                if capture:
                    capture.stop()
                    capture = None

        if run.opts.relay is not None:
            relay_bin = run.opts.relay_bin
            if relay_bin is None or not relay_bin.exists():
                raise Skip("udp-relay not built (cmake --build --preset release "
                           "--target udp-relay) or --relay-bin not given")
            relay = harness.Relay(relay_bin, run.server_port, run.opts.relay, run.opts.seed,
                                  run.dir / "relay.out", gso=not run.capturing)
            run.connect_port = relay.port
            if run.capturing:
                try:
                    client_capture = harness.Capture(run.client_pcap, [relay.port])
                except Skip as e:
                    run.notes.append(f"no capture of the client's side of the relay: {e}")

        t0 = time.monotonic()
        procs = client.run(run, time.monotonic() + case.timeout)
        elapsed = time.monotonic() - t0

        problems = []
        if relay:
            stats = relay.stop()
            (run.dir / "relay.stats").write_text(stats + "\n")
            run.notes.append(relay_note(stats) + f"; relay CPU {relay.proc.cpu_seconds:.2f} s "
                             f"over {elapsed:.2f} s")
            relay = None
        for c in (capture, client_capture):
            if c:
                c.stop()
        capture = client_capture = None
        if not server_proc.running():
            problems.append(f"server died (exit {server_proc.returncode}): "
                            f"{harness.tail(server_proc.output())}")
        server_proc.stop()

        why = client.judge(procs)
        if why:
            problems.append(why)
        if case.name != "versionnegotiation":
            for name in run.files:
                diff = harness.same_bytes(run.www / name, run.downloads / name)
                if diff:
                    problems.append(diff)
        for side, where in ((server, run.server_qlog), (client, run.client_qlog)):
            expect = side.qlog_expectation(run)
            if expect:
                problems += [f"{side.kind} {'server' if side is server else 'client'} qlog: {p}"
                             for p in harness.check_qlog_files(where, *expect)]
        if run.capturing:
            keys = harness.merge_keylogs(run.dir / "keys.log", [run.server_keys, run.client_keys])
            trace = harness.Trace(run.pcap, keys, [run.server_port])
            if run.client_pcap.exists():
                run.client_trace = harness.Trace(run.client_pcap, keys, [run.connect_port])
            (run.dir / "wire.txt").write_text(trace.summary(run.server_port))
            problems += wire_common(trace, run)
            if case.wire:
                problems += case.wire(trace, run)
        if case.name == "goodput" and not problems:
            total = sum(run.files.values())
            run.notes.append(f"{total / elapsed / 1e6:.1f} MB/s ({total >> 20} MiB in "
                             f"{elapsed:.2f} s)")
        return "; ".join(problems) or None
    finally:
        # Each step on its own, so that one failing cleanup leaves no process behind.
        for cleanup in (relay and relay.stop, capture and capture.stop,
                        client_capture and client_capture.stop, server_proc and server_proc.stop):
            if cleanup:
                try:
                    cleanup()
                except Exception:
                    pass


# ---- the failure table of our programs ----

# (what, TESTCASE or None for unset, arguments, environment changes, exit code, stdout text).
# The URLs point at a closed port: none of these may get as far as the network.
CLIENT_FAILURES = [
    ("unknown test case", "foo", ["URL1"], {}, 127, "exit status 127: foo"),
    ("no test case", None, ["URL1"], {}, 127, "exit status 127: "),
    ("resumption with one URL", "resumption", ["URL1"], {}, 1,
     "Downloading files failed: expected at least 2 URLs"),
    ("zerortt with one URL", "zerortt", ["URL1"], {}, 1,
     "Downloading files failed: expected at least 2 URLs"),
    ("follow with two URLs", "follow", ["URL1", "URL2"], {}, 1,
     "Downloading files failed: expected exactly 1 URL"),
    ("versionnegotiation with two URLs", "versionnegotiation", ["URL1", "URL2"], {}, 1,
     "Downloading files failed: expected exactly one URL"),
    ("transfer without URLs", "transfer", [], {}, 0, None),
    ("help", "transfer", ["-h"], {}, 0, None),
    ("unknown option", "transfer", ["-x", "URL1"], {}, 2, None),
    ("log directory missing", "transfer", ["URL1"], {"LOGS": "/nonexistent/logs"}, 1,
     "Could not create log file: "),
    ("key log cannot be created", "transfer", ["URL1"],
     {"SSLKEYLOGFILE": "/nonexistent/keys.log"}, 1, "Could not create key log: "),
]

SERVER_FAILURES = [
    ("unknown test case", "foo", {}, 127, "unsupported test case: foo"),
    ("no test case", None, {}, 127, "unsupported test case: "),
    ("multiconnect", "multiconnect", {}, 127, "unsupported test case: multiconnect"),
    ("log directory missing", "transfer", {"LOGS": "/nonexistent/logs"}, 1,
     "Could not create log file: "),
    ("key log cannot be created", "transfer", {"SSLKEYLOGFILE": "/nonexistent/keys.log"}, 1,
     "Could not create key log: "),
    ("certificate missing", "transfer", {"CERTS": "EMPTYDIR"}, 1, None),
    ("invalid IP address", "transfer", {"IP": "not-an-ip"}, 1,
     "Error: Invalid IP address: not-an-ip"),
    ("no IP address", "transfer", {"IP": None}, 1, "Invalid IP address: "),
]


def run_failures(which: str, opts: Options) -> list[Result]:
    results = []
    base = opts.out / f"failures-{which}"
    if base.exists():
        shutil.rmtree(base)
    base.mkdir(parents=True)
    binary = opts.client_bin if which == "client" else opts.server_bin
    table = CLIENT_FAILURES if which == "client" else SERVER_FAILURES
    for i, row in enumerate(table, 1):
        if which == "client":
            what, testcase, args, changes, code, text = row
        else:
            what, testcase, changes, code, text = row
            args = []
        result = Result("PASS", f"interop-{which}: {what}", "")
        d = base / f"{i:02d}"
        d.mkdir()
        result.where = d
        if binary is None or not binary.exists():
            result.status, result.reason = "SKIP", f"interop-{which} not built"
            results.append(result)
            continue
        port = harness.free_port()
        env = dict(os.environ, LOGS=str(d), SSLKEYLOGFILE=str(d / "keys.log"),
                   QLOGDIR=str(d / "qlog"))
        if which == "client":
            env.update(DOWNLOADS=str(d / "downloads"))
            (d / "downloads").mkdir()
        else:
            env.update(CERTS=str(harness.make_certs(opts.out / "certs")), IP="127.0.0.1",
                       PORT=str(port), WWW=str(d))
        env.pop("TESTCASE", None)
        if testcase is not None:
            env["TESTCASE"] = testcase
        for k, v in changes.items():
            if v is None:
                env.pop(k, None)
            elif v == "EMPTYDIR":
                (d / "empty").mkdir()
                env[k] = str(d / "empty")
            else:
                env[k] = v
        argv = [str(binary)] + [a.replace("URL", f"https://127.0.0.1:{port}/f") for a in args]
        p = harness.Proc(argv, d / "out.txt", env=env)
        got = p.wait(10)
        if got is None:
            p.stop()
            result.status, result.reason = "FAIL", f"still running after 10 s, expected exit {code}"
        elif got != code:
            result.status, result.reason = "FAIL", f"exit {got}, expected {code}: " \
                                                   f"{harness.tail(p.output())}"
        elif text is not None and text not in p.output():
            result.status, result.reason = "FAIL", f"output lacks {text!r}: " \
                                                   f"{harness.tail(p.output())}"
        elif code == 127 and "LOGS" not in changes and not (d / "log.txt").exists():
            result.status, result.reason = "FAIL", "exit 127 but no log.txt was created first"
        results.append(result)
    return results


# ---- command line ----


def report(r: Result, out=sys.stdout) -> None:
    where = ""
    if r.where is not None:
        try:
            where = str(r.where.relative_to(Path.cwd()))
        except ValueError:
            where = str(r.where)
    line = f"{r.status}  {r.case:20} {r.pairing:32} {r.seconds:6.1f} s" if r.pairing else \
        f"{r.status}  {r.case:53} {r.seconds:6.1f} s"
    if r.reason:
        line += f"  {r.reason}"
    if where and r.status != "SKIP":
        line += f"  [{where}]"
    print(line, file=out, flush=True)


def main(argv: Optional[list[str]] = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n\n", 1)[1])
    ap.add_argument("--server", choices=["ours", "ngtcp2"], default="ngtcp2")
    ap.add_argument("--client", choices=["ours", "ngtcp2"], default="ngtcp2")
    ap.add_argument("--case", nargs="+", choices=list(CASES), default=[], metavar="CASE",
                    help="one or more of: " + ", ".join(CASES))
    ap.add_argument("--all", action="store_true", help="every case")
    ap.add_argument("--failures", choices=["client", "server", "both"],
                    help="run the failure table of our programs")
    ap.add_argument("--table", action="store_true", help="print which side supports which case")
    ap.add_argument("--out", type=Path, help="output directory (default build/e2e/<time>)")
    ap.add_argument("--server-bin", type=Path, default=default_binary("interop-server",
                                                                      "server_code"))
    ap.add_argument("--client-bin", type=Path, default=default_binary("interop-client",
                                                                      "client_code"))
    ap.add_argument("--relay-bin", type=Path, default=harness.default_relay_bin())
    ap.add_argument("--relay", type=float, metavar="PERCENT",
                    help="put the UDP relay in between, dropping, duplicating and reordering "
                         "PERCENT of the datagrams in each direction")
    ap.add_argument("--seed", type=int, default=1, help="the relay's seed")
    cap = ap.add_mutually_exclusive_group()
    cap.add_argument("--capture", dest="capture", action="store_true", default=None,
                     help="capture packets even for goodput")
    cap.add_argument("--no-capture", dest="capture", action="store_false",
                     help="no capture (cases about the wire are skipped)")
    ap.add_argument("--sizes", help="comma-separated file sizes replacing the case's (1K,10M)")
    ap.add_argument("--keep", action="store_true", help="keep web roots and downloads of passes")
    ap.add_argument("--log-level", help="CORVANE_LOG_LEVEL for our programs")
    a = ap.parse_args(argv)

    if a.table:
        print_table()
        return 0
    cases = list(CASES) if a.all else a.case
    if not cases and not a.failures:
        ap.error("give --case, --all, --failures or --table")
    out = a.out or harness.REPO / "build" / "e2e" / time.strftime("%Y%m%d-%H%M%S")
    out.mkdir(parents=True, exist_ok=True)
    opts = Options(out=out.resolve(), server_bin=a.server_bin, client_bin=a.client_bin,
                   relay_bin=a.relay_bin, relay=a.relay, seed=a.seed, capture=a.capture,
                   sizes=a.sizes.split(",") if a.sizes else None, keep=a.keep,
                   log_level=a.log_level)
    results = []
    for name in cases:
        r = run_case(name, a.server, a.client, opts)
        report(r)
        results.append(r)
    if a.failures:
        for which in (["client", "server"] if a.failures == "both" else [a.failures]):
            for r in run_failures(which, opts):
                report(r)
                results.append(r)
    statuses = {r.status for r in results}
    if "FAIL" in statuses:
        return 1
    if statuses == {"SKIP"}:
        return harness.EXIT_SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
