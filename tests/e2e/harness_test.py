#!/usr/bin/env python3
"""Tests of the drivers' own checks, on made-up captures and files: a check that cannot fail
would let a broken program pass the end-to-end suite."""

from __future__ import annotations

import json
import sys
import tempfile
import unittest
from pathlib import Path
from types import SimpleNamespace

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import interop  # noqa: E402

SERVER, CLIENT = 4433, 50000
RELAY = 40000  # where the client sends when the relay is in between


def pkt(frame, from_server, conn, version="0x00000001", ptype=None, frames=(), tls=(), ext=(),
        **fields):
    f = {"quic.header_form": ["1"], "quic.version": [version]}
    if ptype is not None:
        f["quic.long.packet_type"] = [str(ptype)]
    f["quic.frame_type"] = [str(x) for x in frames]
    f["tls.handshake.type"] = [str(x) for x in tls]
    f["tls.handshake.extension.type"] = [str(x) for x in ext]
    for k, v in fields.items():
        f[k.replace("__", ".")] = list(v)
    src, dst = (SERVER, CLIENT) if from_server else (CLIENT, SERVER)
    return harness.QuicPacket(frame, src, dst, conn, f)


class FakeTrace:
    def __init__(self, packets, problems=(), streams=(), key_phase=()):
        self.packets, self._problems = packets, list(problems)
        self.streams, self.key_phase = list(streams), set(key_phase)

    def stream_frames(self):
        return self.streams

    def key_phase_senders(self):
        return self.key_phase

    def long_header_packets(self):
        return self.packets

    def problems(self):
        return self._problems


def ctx(case="handshake", server_kind="ngtcp2", client_kind="ngtcp2", relay=None, urls=1,
        client_trace=None):
    """client_trace: the capture of the client's side of the relay, which listens on RELAY."""
    c = SimpleNamespace(case=interop.CASES[case], server_port=SERVER, server_kind=server_kind,
                        client_kind=client_kind, opts=SimpleNamespace(relay=relay), notes=[],
                        client_trace=client_trace,
                        connect_port=RELAY if client_trace is not None else SERVER)
    c.urls = lambda: ["u"] * urls
    c.expected_connections = lambda: interop.Run.expected_connections(c)
    return c


def handshake(conn, resumed=False, early=False, suite="0x1301", frame=1):
    """Client Initial, then the server's ServerHello, EncryptedExtensions (and Certificate)."""
    hello_ext = [51, 43] + ([41] if resumed else [])
    ee_ext = [57, 16] + ([42] if early else [])
    return [
        pkt(frame, False, conn, ptype=0, frames=[6], tls=[1], quic__token_length=["0"]),
        pkt(frame + 1, True, conn, ptype=0, frames=[6], tls=[2], ext=hello_ext,
            tls__handshake__ciphersuite=[suite]),
        pkt(frame + 1, True, conn, ptype=2, frames=[6], tls=[8] + ([] if resumed else [11]),
            ext=ee_ext, tls__handshake__extensions_alpn_str=["h3"],
            tls__quic__parameter__initial_max_streams_bidi=["100"]),
    ]


class WireChecks(unittest.TestCase):
    def test_common_counts_handshakes_and_versions(self):
        rows = [
            ("one handshake", handshake(0), "handshake", [], 0),
            ("two where one expected", handshake(0) + handshake(1, frame=10), "handshake", [],
             1),
            ("multihandshake wants one per URL", handshake(0), "multihandshake", [], 1),
            ("a v2 packet in a v1 case",
             handshake(0) + [pkt(9, False, 0, version="0x6b3343cf", ptype=1)], "handshake",
             [], 1),
            ("tshark problems", handshake(0), "handshake", [(3, SERVER, "Malformed")], 1),
        ]
        for what, packets, case, problems, n in rows:
            with self.subTest(what):
                c = ctx(case, urls=3)
                got = interop.wire_common(FakeTrace(packets, problems), c)
                self.assertEqual(len(got), n, got)

    def test_decryption_failures_are_tolerated_only_behind_the_relay(self):
        problems = [(7, SERVER, "Decryption failed: Decryption (checktag) failed")]
        self.assertEqual(len(interop.wire_common(FakeTrace(handshake(0), problems), ctx())), 1)
        c = ctx(relay=5.0)
        self.assertEqual(interop.wire_common(FakeTrace(handshake(0), problems), c), [])
        self.assertIn("1 reordered packets tshark could not decrypt", c.notes)

    def test_case_checks(self):
        retry = [pkt(2, True, 0, ptype=3)]
        token = [pkt(3, False, 0, ptype=0, frames=[6], quic__token_length=["40"])]
        tp10 = [pkt(4, True, 0, ptype=2, tls=[8],
                    tls__quic__parameter__initial_max_streams_bidi=["10"])]
        zero = [pkt(11, False, 1, ptype=1, frames=[8, 11])]
        zero_empty = [pkt(11, False, 1, ptype=1, frames=[0])]
        full_twice = handshake(0) + handshake(1, frame=10)
        resumed = handshake(0) + handshake(1, resumed=True, frame=10)
        early = handshake(0) + handshake(1, resumed=True, early=True, frame=10)
        rows = [
            (interop.wire_retry, retry + token + handshake(0), 0),
            (interop.wire_retry, handshake(0), 2),  # no Retry, no token
            (interop.wire_retry, retry + handshake(0), 1),  # the token never comes back
            (interop.wire_chacha20, handshake(0, suite="0x1303"), 0),
            (interop.wire_chacha20, handshake(0), 1),
            (interop.wire_transportparameter, tp10, 0),
            (interop.wire_transportparameter, handshake(0), 1),
            (interop.wire_http3, handshake(0), 0),
            (interop.wire_resumption, resumed, 0),
            (interop.wire_resumption, full_twice, 2),  # no PSK, certificate sent again
            (interop.wire_resumption, handshake(0), 1),  # one connection only
            (interop.wire_zerortt, early + zero, 0),
            (interop.wire_zerortt, resumed + zero, 1),  # 0-RTT sent but not accepted
            (interop.wire_zerortt, early + zero_empty, 1),  # 0-RTT without stream data
            (interop.wire_zerortt, early, 1),  # no 0-RTT at all
        ]
        for check, packets, n in rows:
            with self.subTest(check.__name__, n=n):
                got = check(FakeTrace(packets), ctx())
                self.assertEqual(len(got), n, got)

    def test_parallel_requests_and_key_updates(self):
        def req(sid):
            return (1, CLIENT, sid, True)

        def resp(sid, fin):
            return (2, SERVER, sid, fin)
        parallel = [req(0), req(4), req(8), resp(0, False), resp(4, True), resp(0, True)]
        sequential = [req(0), resp(0, True), req(4), resp(4, True), req(8), resp(8, True)]
        control = [(1, CLIENT, 2, False), (1, CLIENT, 6, False)]  # unidirectional: not requests
        # The small first response ended before the other threads wrote theirs: they overlap.
        first_early = [req(0), resp(0, True), req(4), req(8), resp(4, True), resp(8, True)]
        rows = [
            (interop.wire_transfer, FakeTrace([], streams=parallel), 3, 0),
            (interop.wire_transfer, FakeTrace([], streams=control + sequential), 3, 1),
            (interop.wire_transfer, FakeTrace([], streams=[]), 3, 1),
            (interop.wire_transfer, FakeTrace([], streams=first_early), 3, 0),
            (interop.wire_transfer, FakeTrace([], streams=sequential[:4]), 2, 1),
            (interop.wire_keyupdate, FakeTrace([], key_phase={SERVER, CLIENT}), 1, 0),
            (interop.wire_keyupdate, FakeTrace([], key_phase={CLIENT}), 1, 1),
            (interop.wire_keyupdate, FakeTrace([]), 1, 2),
        ]
        for check, trace, urls, n in rows:
            with self.subTest(check.__name__, n=n):
                got = check(trace, ctx(urls=urls))
                self.assertEqual(len(got), n, got)

        # With the relay the client's side decides: the relay dropped the second request, so
        # the server saw it only after the first response had ended.
        def relayed(rows):
            return [(f, RELAY if src == SERVER else src, sid, fin) for f, src, sid, fin in rows]
        dropped = [req(0), resp(0, True), req(4), resp(4, True)]
        for what, client_side, n in [("sent at once", relayed(parallel[:2] + dropped[1:]), 0),
                                     ("sent one by one", relayed(dropped), 1)]:
            with self.subTest("wire_transfer over the relay", what=what):
                got = interop.wire_transfer(
                    FakeTrace([], streams=dropped),
                    ctx(urls=2, relay=5, client_trace=FakeTrace([], streams=client_side)))
                self.assertEqual(len(got), n, got)

    def test_version_negotiation(self):
        def vn(*versions):
            return [pkt(2, True, None, version="0x00000000",
                        quic__supported_version=[f"{v:#010x}" for v in versions])]
        rows = [
            ("v1 and grease", vn(0x1A2A3A4A, 1), "ngtcp2", 0),
            ("no grease", vn(1), "ngtcp2", 1),
            ("no v1", vn(0x6B3343CF, 0xFAFAFAFA), "ngtcp2", 1),
            ("ours must not offer v2 in this case", vn(1, 0x6B3343CF, 0x0A0A0A0A), "ours", 1),
            ("none at all", [], "ngtcp2", 1),
        ]
        for what, packets, server, n in rows:
            with self.subTest(what):
                got = interop.wire_versionnegotiation(FakeTrace(packets),
                                                      ctx("versionnegotiation", server))
                self.assertEqual(len(got), n, got)

    def test_greased_versions(self):
        for v, want in [(0x0A0A0A0A, True), (0xFAFAFAFA, True), (0x1A2A3A4A, True),
                        (0x00000001, False), (0x6B3343CF, False), (0x0A0A0A0B, False)]:
            self.assertEqual(harness.is_greased_version(v), want, hex(v))

    def test_v2_long_header_types(self):
        rows = [("0x6b3343cf", "quic.long.packet_type_v2", "1", "initial"),
                ("0x6b3343cf", "quic.long.packet_type_v2", "0", "retry"),
                ("0x6b3343cf", "quic.long.packet_type_v2", "2", "0rtt"),
                ("0x00000001", "quic.long.packet_type", "3", "retry"),
                ("0x00000001", "quic.long.packet_type", "1", "0rtt"),
                ("0x00000000", "quic.long.packet_type", "0", "vn")]
        for version, field, raw, want in rows:
            p = harness.QuicPacket(1, 1, 2, 0, {"quic.header_form": ["1"],
                                                "quic.version": [version], field: [raw]})
            self.assertEqual(p.long_type, want, (version, raw))


def ndjson(odcid="0a0b", events=((0.0, "transport:packet_sent"), (1.5, "recovery:x"))):
    head = {"qlog_format": "NDJSON", "qlog_version": "draft-02",
            "trace": {"common_fields": {"ODCID": odcid}}}
    lines = [json.dumps(head)] + [json.dumps({"time": t, "name": n, "data": {}})
                                  for t, n in events]
    return ("\n".join(lines) + "\n").encode()


class QlogChecks(unittest.TestCase):
    def check(self, files, fmt="ndjson", expected=None):
        with tempfile.TemporaryDirectory() as d:
            for name, data in files.items():
                (Path(d) / name).write_bytes(data)
            return harness.check_qlog_files(Path(d), fmt, expected)

    def test_ndjson(self):
        good = "30613062.qlog"  # the hex encoding of the text "0a0b"
        rows = [
            ("valid", {good: ndjson()}, 1, 0),
            ("count", {good: ndjson()}, 2, 1),
            ("none expected, none there", {}, 0, 0),
            ("a line that is not JSON", {good: ndjson()[:-10] + b"\n"}, None, 1),
            ("no final line feed", {good: ndjson()[:-1]}, None, 1),
            ("not a header first", {good: ndjson().split(b"\n", 1)[1]}, None, 1),
            ("name is not the ODCID", {"30613063.qlog": ndjson()}, None, 1),
            ("time goes back", {good: ndjson(events=((2.0, "a:b"), (1.0, "a:c")))}, None, 1),
            ("empty ODCID", {"28656d70747929.qlog": ndjson(odcid="(empty)")}, 1, 0),
        ]
        for what, files, expected, n in rows:
            with self.subTest(what):
                got = self.check(files, expected=expected)
                self.assertEqual(len(got), n, got)

    def test_json_seq(self):
        rec = b'\x1e{"a":1}\n'
        self.assertEqual(self.check({"x.sqlog": rec * 3}, "json-seq", 1), [])
        self.assertEqual(len(self.check({"x.sqlog": rec + b'\x1e{"a":\n'}, "json-seq")), 1)
        self.assertEqual(len(self.check({"x.sqlog": b'{"a":1}\n'}, "json-seq")), 1)


class Files(unittest.TestCase):
    def test_sizes(self):
        for text, n in [("1K", 1024), ("10M", 10 << 20), ("1G", 1 << 30), ("123", 123),
                        ("2k", 2048)]:
            self.assertEqual(harness.parse_size(text), n)
            self.assertEqual(harness.parse_size(harness.format_size(n)), n)
        with self.assertRaises(ValueError):
            harness.parse_size("1.5M")

    def test_same_bytes(self):
        with tempfile.TemporaryDirectory() as d:
            a, b = Path(d) / "a", Path(d) / "b"
            harness.write_random_file(a, (1 << 20) + 7)
            self.assertIn("missing", harness.same_bytes(a, b))
            b.write_bytes(a.read_bytes())
            self.assertIsNone(harness.same_bytes(a, b))
            data = bytearray(a.read_bytes())
            data[(1 << 20) + 3] ^= 1
            b.write_bytes(data)
            self.assertIn(f"from byte {(1 << 20) + 3}", harness.same_bytes(a, b))
            b.write_bytes(data[:-1])
            self.assertIn("bytes, expected", harness.same_bytes(a, b))


class Tables(unittest.TestCase):
    def test_every_case_has_a_support_row_and_known_sides(self):
        self.assertEqual(set(interop.SUPPORT), set(interop.CASES))
        sides = {"ours-server", "ngtcp2-server", "ours-client", "ngtcp2-client"}
        for case, row in interop.SUPPORT.items():
            self.assertLessEqual(set(row), sides, case)

    def test_failure_rows_are_well_formed(self):
        for row in interop.CLIENT_FAILURES:
            self.assertEqual(len(row), 6, row)
        for row in interop.SERVER_FAILURES:
            self.assertEqual(len(row), 5, row)


if __name__ == "__main__":
    unittest.main()
