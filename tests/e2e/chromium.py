#!/usr/bin/env python3
"""Headless Chromium as an HTTP/3 client of a server on loopback.

Fetches a page and a 10 MiB file over HTTP/3 in QUIC v1, or in the final QUIC v2 with
--quic-version 2, driving Chromium over the DevTools protocol on --remote-debugging-pipe:
the page's text, the file's length and SHA-256 (computed in the page, so that 10 MiB need not
cross the pipe), and the protocol of every response ("h3") are checked; with a capture, the
QUIC version on the wire and tshark's verdict too.

  tests/e2e/chromium.py --server ours --quic-version 2
  tests/e2e/chromium.py --server ngtcp2            # v1 only: gtlsserver has no final v2
  tests/e2e/chromium.py --self-check               # Chromium starts and the pipe works

Exit codes as interop.py: 0 passed, 1 failed, 77 skipped.
"""

from __future__ import annotations

import argparse
import fcntl
import hashlib
import json
import os
import select
import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import interop  # noqa: E402
from harness import Failure, Skip  # noqa: E402

PAGE_TOKEN = "corvane end-to-end page 7f3a"
BIG_FILE = "big.bin"
BIG_SIZE = 10 << 20


class DevTools:
    """The DevTools protocol over Chromium's pipe: JSON messages each ended by a NUL byte,
    commands on the browser's fd 3, replies and events from its fd 4."""

    def __init__(self, to_browser: int, from_browser: int):
        self.w, self.r = to_browser, from_browser
        self.buf = b""
        self.next_id = 0
        self.events: list[dict] = []

    def _read_message(self, deadline: float) -> dict:
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("Chromium did not answer over the DevTools pipe in time")
            ready, _, _ = select.select([self.r], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.r, 1 << 20)
            if not chunk:
                raise Failure("Chromium closed the DevTools pipe (it exited?)")
            self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method: str, params: Optional[dict] = None, session: Optional[str] = None,
             timeout: float = 30.0) -> dict:
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        data = json.dumps(msg).encode() + b"\0"
        while data:
            data = data[os.write(self.w, data):]
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise Failure(f"DevTools {method}: {reply['error'].get('message')}")
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def wait_event(self, method: str, timeout: float = 30.0) -> dict:
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e["method"] == method:
                    return self.events.pop(i)
            e = self._read_message(deadline)
            if "method" in e:
                self.events.append(e)


def high_fd(fd: int) -> int:
    """The same pipe end at a number of 10 or more, so the shell's redirections to 3 and 4
    cannot clash with it."""
    new = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return new


class Chromium:
    def __init__(self, log: Path, flags: list[str]):
        binary = harness.find_tool("chromium") or harness.find_tool("chromium-browser")
        if binary is None:
            raise Skip("chromium is not installed (scripts/setup.sh installs it)")
        self.profile = Path(tempfile.mkdtemp(prefix="corvane-chromium-"))
        cmd_r, cmd_w = os.pipe()
        ev_r, ev_w = os.pipe()
        cmd_r, cmd_w, ev_r, ev_w = (high_fd(f) for f in (cmd_r, cmd_w, ev_r, ev_w))
        argv = [binary, "--headless", "--disable-gpu", "--no-first-run",
                "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-extensions",
                "--mute-audio", f"--user-data-dir={self.profile}", "--remote-debugging-pipe",
                *flags, "about:blank"]
        if harness.is_root():
            argv.insert(1, "--no-sandbox")  # Chromium's sandbox refuses to run as root
        # Chromium reads commands on fd 3 and writes on fd 4 (bash: dash cannot redirect fds
        # above 9).
        shell = f'exec "$0" "$@" 3<&{cmd_r} 4>&{ev_w} {cmd_r}<&- {ev_w}>&-'
        self.proc = harness.Proc(["/bin/bash", "-c", shell, *argv], log,
                                 pass_fds=(cmd_r, ev_w))
        os.close(cmd_r)
        os.close(ev_w)
        self.devtools = DevTools(cmd_w, ev_r)
        self._fds = (cmd_w, ev_r)

    def close(self) -> None:
        try:
            self.devtools.call("Browser.close", timeout=5)
        except (Failure, OSError):
            pass  # already gone
        if self.proc.wait(5) is None:
            self.proc.stop()
        for fd in self._fds:
            os.close(fd)
        shutil.rmtree(self.profile, ignore_errors=True)

    def open_page(self) -> str:
        """Attaches to the first page and enables the domains the checks read; its session."""
        targets = self.devtools.call("Target.getTargets")["targetInfos"]
        page = next((t for t in targets if t["type"] == "page"), None)
        if page is None:
            page = {"targetId": self.devtools.call("Target.createTarget",
                                                   {"url": "about:blank"})["targetId"]}
        session = self.devtools.call("Target.attachToTarget",
                                     {"targetId": page["targetId"], "flatten": True})["sessionId"]
        for domain in ("Page", "Network", "Runtime"):
            self.devtools.call(f"{domain}.enable", session=session)
        return session

    def evaluate(self, session: str, expression: str, timeout: float = 60.0):
        r = self.devtools.call("Runtime.evaluate", {"expression": expression,
                                                    "awaitPromise": True,
                                                    "returnByValue": True},
                               session=session, timeout=timeout)
        if "exceptionDetails" in r:
            d = r["exceptionDetails"]
            text = d.get("exception", {}).get("description") or d.get("text")
            raise Failure(f"in the page: {harness.tail(str(text))}")
        return r["result"].get("value")


FETCH_JS = """(async () => {
  const r = await fetch('/%s', {cache: 'no-store'});
  const b = await r.arrayBuffer();
  const d = await crypto.subtle.digest('SHA-256', b);
  return {status: r.status, length: b.byteLength,
          sha256: [...new Uint8Array(d)].map(x => x.toString(16).padStart(2, '0')).join('')};
})()"""


def self_check(out: Path) -> interop.Result:
    """Chromium starts headless and answers over the pipe; a page from a data: URL renders."""
    result = interop.Result("PASS", "chromium-self-check", "chromium")
    start = time.monotonic()
    out.mkdir(parents=True, exist_ok=True)
    result.where = out
    browser = None
    try:
        browser = Chromium(out / "chromium-self-check.log", [])
        version = browser.devtools.call("Browser.getVersion")
        session = browser.open_page()
        browser.devtools.call("Page.navigate", {"url": "data:text/html,<p>" + PAGE_TOKEN},
                              session=session)
        browser.devtools.wait_event("Page.loadEventFired")
        text = browser.evaluate(session, "document.body.innerText")
        if PAGE_TOKEN not in (text or ""):
            raise Failure(f"the page reads {text!r}")
        digest = browser.evaluate(session, "crypto.subtle ? 'yes' : 'no'")
        result.reason = f"{version.get('product')}, DevTools pipe works (subtle crypto: {digest})"
    except Skip as e:
        result.status, result.reason = "SKIP", str(e)
    except Failure as e:
        result.status, result.reason = "FAIL", str(e)
    finally:
        if browser:
            browser.close()
    result.seconds = time.monotonic() - start
    return result


def run(server_kind: str, version: int, opts: interop.Options) -> interop.Result:
    label = f"chromium-v{version}"
    result = interop.Result("PASS", label, f"server={server_kind} client=chromium")
    start = time.monotonic()
    browser = server_proc = capture = None
    try:
        if version == 2 and server_kind == "ngtcp2":
            raise Skip("gtlsserver speaks v1 and the v2 draft only, not the final v2")
        server = interop.make_server(server_kind, opts)
        case = interop.Case("http3", (), 1)
        opts.sizes = []
        r = interop.Run(case, server_kind, "chromium", opts, label=label)
        result.where = r.dir
        harness.write_random_file(r.www / BIG_FILE, BIG_SIZE)
        (r.www / "index.html").write_text(
            f"<!DOCTYPE html><html><head><title>corvane</title></head>"
            f"<body><p>{PAGE_TOKEN}</p></body></html>\n")
        r.server_port = r.connect_port = harness.free_port()
        if opts.capture is not False:
            try:
                capture = harness.Capture(r.pcap, [r.server_port])
                r.capturing = True
            except Skip as e:
                r.notes.append(f"no capture: {e}")
        server_proc = server.start(r)
        harness.wait_until_bound(server_proc, r.server_port)

        origin = f"127.0.0.1:{r.server_port}"
        flags = [f"--origin-to-force-quic-on={origin}", "--enable-quic",
                 f"--ignore-certificate-errors-spki-list="
                 f"{harness.spki_sha256_base64(r.certs / 'cert.pem')}",
                 f"--ssl-key-log-file={r.client_keys}"]
        if version == 2:
            flags.append("--quic-version=RFCv2")
        browser = Chromium(r.dir / "chromium.log", flags)
        session = browser.open_page()
        nav = browser.devtools.call("Page.navigate", {"url": f"https://{origin}/index.html"},
                                    session=session, timeout=30)
        if nav.get("errorText"):
            raise Failure(f"loading the page failed: {nav['errorText']}")
        browser.devtools.wait_event("Page.loadEventFired", timeout=30)
        problems = []
        text = browser.evaluate(session, "document.body ? document.body.innerText : ''")
        if PAGE_TOKEN not in (text or ""):
            raise Failure(f"the page reads {harness.tail(str(text), 80)!r}")
        got = browser.evaluate(session, FETCH_JS % BIG_FILE, timeout=60)
        want = hashlib.sha256((r.www / BIG_FILE).read_bytes()).hexdigest()
        if got.get("status") != 200 or got.get("length") != BIG_SIZE or got.get("sha256") != want:
            problems.append(f"the 10 MiB file came back as {got}, expected length {BIG_SIZE} "
                            f"and SHA-256 {want}")
        responses = [e["params"]["response"] for e in browser.devtools.events
                     if e["method"] == "Network.responseReceived"]
        protocols = {(resp["url"].rsplit("/", 1)[-1], resp.get("protocol")) for resp in responses}
        # Chromium names a QUIC v2 connection "h3/quic2draft08" (its label for the version that
        # became RFC 9369); the wire check below tells which version was spoken.
        if not responses or any(p != "h3" and not str(p).startswith("h3/") for _, p in protocols):
            problems.append(f"protocols: {sorted(protocols)}, expected h3 for every response")
        browser.close()
        browser = None

        if capture:
            capture.stop()
            capture = None
            keys = harness.merge_keylogs(r.dir / "keys.log", [r.server_keys, r.client_keys])
            trace = harness.Trace(r.pcap, keys, [r.server_port])
            (r.dir / "wire.txt").write_text(trace.summary(r.server_port))
            want_version = harness.VERSION_2 if version == 2 else harness.VERSION_1
            versions = {p.version for p in trace.long_header_packets() if p.version}
            if want_version not in versions:
                problems.append(f"no QUIC v{version} packets on the wire: {sorted(versions)}")
            if version == 2 and harness.VERSION_1 in versions:
                # Chromium told to speak v2 only must not need v1 (no Version Negotiation).
                problems.append("v1 packets on the wire of a v2-only connection")
            problems += [f"tshark: frame {f}: {m}" for f, _, m in trace.problems()[:5]]
        if not server_proc.running():
            problems.append(f"server died (exit {server_proc.returncode})")
        if problems:
            result.status, result.reason = "FAIL", "; ".join(problems)
        else:
            result.reason = "; ".join(r.notes + [f"page and {BIG_SIZE >> 20} MiB over h3"])
    except Skip as e:
        result.status, result.reason = "SKIP", str(e)
    except Failure as e:
        result.status, result.reason = "FAIL", str(e)
    finally:
        # Each step on its own, so that one failing cleanup leaves no process behind.
        for cleanup in (browser and browser.close, capture and capture.stop,
                        server_proc and server_proc.stop):
            if cleanup:
                try:
                    cleanup()
                except Exception:
                    pass
    result.seconds = time.monotonic() - start
    return result


def main(argv: Optional[list[str]] = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n\n", 1)[1])
    ap.add_argument("--server", choices=["ours", "ngtcp2"], default="ours")
    ap.add_argument("--quic-version", type=int, choices=[1, 2], nargs="+", default=[1])
    ap.add_argument("--self-check", action="store_true")
    ap.add_argument("--out", type=Path)
    ap.add_argument("--server-bin", type=Path,
                    default=interop.default_binary("interop-server", "server_code"))
    ap.add_argument("--no-capture", dest="capture", action="store_false", default=None)
    ap.add_argument("--log-level")
    a = ap.parse_args(argv)
    out = (a.out or harness.REPO / "build" / "e2e" / time.strftime("%Y%m%d-%H%M%S")).resolve()
    out.mkdir(parents=True, exist_ok=True)
    if a.self_check:
        results = [self_check(out)]
    else:
        opts = interop.Options(out=out, server_bin=a.server_bin, client_bin=None,
                               relay_bin=None, relay=None, seed=1, capture=a.capture, sizes=None,
                               keep=False, log_level=a.log_level)
        results = [run(a.server, v, opts) for v in a.quic_version]
    for r in results:
        interop.report(r)
    statuses = {r.status for r in results}
    if "FAIL" in statuses:
        return 1
    return harness.EXIT_SKIPPED if statuses == {"SKIP"} else 0


if __name__ == "__main__":
    sys.exit(main())
