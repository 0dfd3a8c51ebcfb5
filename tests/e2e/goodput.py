#!/usr/bin/env python3
"""Goodput side by side in one run: median of several runs, their range, and CPU per GB.

Pairs (server -> client, all on loopback):
  ngtcp2       gtlsserver -q -> gtlsclient -q           (Debian's ngtcp2 examples, HTTP/3)
  ours-ngtcp2  interop-server -> gtlsclient -q          (our server, the same client)
  ours         interop-server -> interop-client          (TESTCASE=goodput, qlog written)
  nginx-curl   nginx -> curl --http2, TLS 1.3            (the TCP reference)
Pairs whose programs are missing are listed as such. Each run starts a fresh server, so that
its CPU time (from the kernel's accounting of the child) belongs to that one download; the
runs of the pairs are interleaved so that a busy machine hurts them alike. Every download is
checked byte for byte (outside the timing).

The time is the client's whole run, from its start to its exit: for large files that is the
transfer, for 1 KiB it is the cost of a fresh connection and one request.

  scripts/goodput.sh                               # installs nginx and curl, then runs this
  tests/e2e/goodput.py --sizes 1K,100M,1G --runs 3 --pairs ngtcp2,nginx-curl
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import socket
import statistics
import sys
import time
from pathlib import Path
from typing import Optional

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import interop  # noqa: E402
from harness import Failure  # noqa: E402

PAIRS = ["ngtcp2", "ours-ngtcp2", "ours", "nginx-curl"]


class Bench:
    def __init__(self, out: Path, certs: Path, www: Path, server_bin: Optional[Path],
                 client_bin: Optional[Path]):
        self.out, self.certs, self.www = out, certs, www
        self.server_bin, self.client_bin = server_bin, client_bin
        self.n = 0

    def missing(self, pair: str) -> Optional[str]:
        need = {"ngtcp2": ["gtlsserver", "gtlsclient"], "ours-ngtcp2": ["gtlsclient"],
                "ours": [], "nginx-curl": ["nginx", "curl"]}[pair]
        for tool in need:
            if harness.find_tool(tool) is None:
                return f"{tool} not installed"
        if pair.startswith("ours") and not (self.server_bin and self.server_bin.exists()):
            return "interop-server not built"
        if pair == "ours" and not (self.client_bin and self.client_bin.exists()):
            return "interop-client not built"
        return None

    def _server(self, pair: str, port: int, d: Path) -> harness.Proc:
        if pair == "ngtcp2":
            argv = [harness.need_tool("gtlsserver"), "-q", "-d", str(self.www), "127.0.0.1",
                    str(port), str(self.certs / "priv.key"), str(self.certs / "cert.pem")]
            return harness.Proc(argv, d / "server.out")
        if pair.startswith("ours"):
            (d / "server").mkdir()
            env = dict(os.environ, LOGS=str(d / "server"), TESTCASE="goodput",
                       CERTS=str(self.certs), IP="127.0.0.1", PORT=str(port), WWW=str(self.www))
            for k in ("SSLKEYLOGFILE", "QLOGDIR"):
                env.pop(k, None)
            return harness.Proc([str(self.server_bin)], d / "server.out", env=env)
        conf = d / "nginx.conf"
        conf.write_text(f"""daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  types {{ application/octet-stream bin; }}
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_protocols TLSv1.3;
    ssl_certificate {self.certs}/cert.pem;
    ssl_certificate_key {self.certs}/priv.key;
    root {self.www};
  }}
}}
""")
        return harness.Proc([harness.need_tool("nginx"), "-e", str(d / "error.log"), "-p",
                             str(d), "-c", str(conf)], d / "server.out")

    def _client(self, pair: str, port: int, name: str, d: Path) -> harness.Proc:
        url = f"https://127.0.0.1:{port}/{name}"
        dl = d / "downloads"
        dl.mkdir()
        if pair in ("ngtcp2", "ours-ngtcp2"):
            argv = [harness.need_tool("gtlsclient"), "-q", "--exit-on-all-streams-close",
                    f"--download={dl}", "127.0.0.1", str(port), url]
            return harness.Proc(argv, d / "client.out")
        if pair == "ours":
            (d / "client").mkdir()
            env = dict(os.environ, LOGS=str(d / "client"), TESTCASE="goodput",
                       DOWNLOADS=str(dl), QLOGDIR=str(d / "qlog"))
            env.pop("SSLKEYLOGFILE", None)
            return harness.Proc([str(self.client_bin), url], d / "client.out", env=env)
        argv = [harness.need_tool("curl"), "-sS", "--http2", "--tlsv1.3", "-k", "-o",
                str(dl / name), "-w", "%{http_version}\n", url]
        return harness.Proc(argv, d / "client.out")

    def measure(self, pair: str, name: str, size: int, timeout: float) -> dict:
        self.n += 1
        d = self.out / "runs" / f"{self.n:03d}-{pair}-{harness.format_size(size)}"
        d.mkdir(parents=True)
        tcp = pair == "nginx-curl"
        port = harness.free_port(socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM)
        server = self._server(pair, port, d)
        try:
            deadline = time.monotonic() + 10
            while not harness.port_bound(port, tcp):
                if not server.running() or time.monotonic() > deadline:
                    raise Failure(f"{pair} server did not start: {harness.tail(server.output())}")
                time.sleep(0.02)
            t0 = time.monotonic()
            client = self._client(pair, port, name, d)
            code = client.wait(timeout)
            seconds = time.monotonic() - t0
            if code is None:
                client.stop()
                raise Failure(f"{pair} client timed out after {timeout:.0f} s")
            if not server.running():
                raise Failure(f"{pair} server died ({server.returncode})")
        finally:
            server.stop()
        if tcp and client.output().split()[:1] != ["2"]:
            raise Failure(f"curl did not speak HTTP/2: {harness.tail(client.output())}")
        diff = harness.same_bytes(self.www / name, d / "downloads" / name)
        if diff:
            raise Failure(f"{pair}: {diff} (client exit {code}: {harness.tail(client.output())})")
        (d / "downloads" / name).unlink()
        return {"seconds": seconds, "server_cpu": server.cpu_seconds,
                "client_cpu": client.cpu_seconds}


def summarise(samples: list[dict], size: int) -> dict:
    secs = [s["seconds"] for s in samples]
    rates = [size / s / 1e6 for s in secs]
    gb = size / 1e9
    return {
        "runs": len(samples),
        "seconds_median": statistics.median(secs),
        "mbps_median": statistics.median(rates), "mbps_min": min(rates), "mbps_max": max(rates),
        "server_cpu_s_per_gb": statistics.median(s["server_cpu"] for s in samples) / gb,
        "client_cpu_s_per_gb": statistics.median(s["client_cpu"] for s in samples) / gb,
        "server_cpu_s": statistics.median(s["server_cpu"] for s in samples),
        "client_cpu_s": statistics.median(s["client_cpu"] for s in samples),
        "ms_min": min(secs) * 1e3, "ms_max": max(secs) * 1e3,
    }


def main(argv: Optional[list[str]] = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n\n", 1)[1])
    ap.add_argument("--sizes", default="1K,100M,1G")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--pairs", default=",".join(PAIRS))
    ap.add_argument("--out", type=Path, default=harness.REPO / "build" / "goodput")
    ap.add_argument("--server-bin", type=Path,
                    default=interop.default_binary("interop-server", "server_code"))
    ap.add_argument("--client-bin", type=Path,
                    default=interop.default_binary("interop-client", "client_code"))
    ap.add_argument("--timeout", type=float, default=300)
    a = ap.parse_args(argv)

    out = a.out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    runs_dir = out / "runs"
    if runs_dir.exists():
        shutil.rmtree(runs_dir)
    certs = harness.make_certs(out / "certs")
    www = out / "www"
    www.mkdir(exist_ok=True)
    sizes = [harness.parse_size(s) for s in a.sizes.split(",")]
    for size in sizes:  # random files, kept between runs of the script
        f = www / f"goodput-{harness.format_size(size).lower()}.bin"
        if not f.exists() or f.stat().st_size != size:
            harness.write_random_file(f, size)
    bench = Bench(out, certs, www, a.server_bin, a.client_bin)
    pairs = a.pairs.split(",")
    missing = {p: bench.missing(p) for p in pairs}
    active = [p for p in pairs if missing[p] is None]

    results: dict[str, dict[str, object]] = {}
    failed = False
    for size in sizes:
        name = f"goodput-{harness.format_size(size).lower()}.bin"
        samples: dict[str, list[dict]] = {p: [] for p in active}
        errors: dict[str, str] = {}
        for run in range(a.runs):
            # Rotate the order so that no pair always goes first (or last) on a busy machine.
            order = active[run % len(active):] + active[:run % len(active)] if active else []
            for pair in order:
                if pair in errors:
                    continue
                try:
                    samples[pair].append(bench.measure(pair, name, size, a.timeout))
                except Failure as e:
                    errors[pair] = str(e)
                    failed = True
        key = harness.format_size(size)
        results[key] = {}
        for pair in pairs:
            if missing[pair]:
                results[key][pair] = {"missing": missing[pair]}
            elif pair in errors:
                results[key][pair] = {"error": errors[pair]}
            else:
                results[key][pair] = summarise(samples[pair], size)

    (out / "goodput.json").write_text(json.dumps(results, indent=2) + "\n")
    print(f"{'size':6} {'pair':12} {'goodput MB/s: median [range]':32} "
          f"{'server CPU s/GB':>16} {'client CPU s/GB':>16}")
    for key, by_pair in results.items():
        for pair, r in by_pair.items():
            if "missing" in r or "error" in r:
                print(f"{key:6} {pair:12} {r.get('missing') or 'FAILED: ' + r['error']}")
            elif harness.parse_size(key) < (1 << 20):
                run = (f"whole run {r['seconds_median'] * 1e3:.0f} ms "
                       f"[{r['ms_min']:.0f}-{r['ms_max']:.0f}]")
                server_ms = f"({r['server_cpu_s'] * 1e3:.0f} ms)"
                client_ms = f"({r['client_cpu_s'] * 1e3:.0f} ms)"
                print(f"{key:6} {pair:12} {run:32} {server_ms:>16} {client_ms:>16}")
            else:
                rate = f"{r['mbps_median']:.0f} [{r['mbps_min']:.0f}-{r['mbps_max']:.0f}]"
                print(f"{key:6} {pair:12} {rate:32} {r['server_cpu_s_per_gb']:16.2f} "
                      f"{r['client_cpu_s_per_gb']:16.2f}")
    print(f"(MB = 10^6 bytes, GB = 10^9 bytes; {a.runs} runs each; details in "
          f"{out / 'goodput.json'}; for 1K the whole client run and the CPU milliseconds)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
