#!/usr/bin/env python3
"""Request bodies that never end or barely move, against a running agent on loopback.

    bench/body_pressure.py BINARY

Starts BINARY (NO_TLS, a free port, a temporary working directory) for each case and prints:
- chunk-ext: a chunk line of "b;x=" and 300 MB of "a" without a line end; the agent's RSS after it
  and whether it answered.
- h1-slow: 11 connections declaring 52428800-byte bodies (every second one chunked) that send one
  byte; the time a small POST from another client takes meanwhile.
- h2-slow: one HTTP/2 connection with 11 POST streams (HEADERS only, no length) and a PING every
  10 s; the time a small POST from another client takes meanwhile.
- h2-memory: 40 HTTP/2 connections with 200 POST /api/print streams each, no length, each stream
  sending 65,532 bytes of DATA within the flow-control windows it is given; RSS before and after.
Loopback only; each case is bounded in time.
"""
import os
import selectors
import socket
import struct
import subprocess
import sys
import tempfile
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Agent:
    def __init__(self, binary):
        self.dir = tempfile.TemporaryDirectory()
        self.port = free_port()
        env = dict(os.environ, NO_TLS="1", VANTREL_PORT=str(self.port))
        self.proc = subprocess.Popen([binary, "--console"], cwd=self.dir.name, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("agent did not start")

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.dir.cleanup()


def small_post(port, timeout=120.0):
    """Seconds until a small JSON POST is answered, or None."""
    body = b'{"id":"nothing-here"}'
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(timeout)
    s.sendall(b"POST /api/printers/remove HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Connection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    try:
        got = s.recv(4096)
    except socket.timeout:
        return None
    finally:
        s.close()
    return time.monotonic() - start if got.startswith(b"HTTP/1.1 200") else None


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def headers_block(path, length=None):
    def lit(name, value):
        return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value
    block = lit(b":method", b"POST") + lit(b":scheme", b"http") + lit(b":authority", b"127.0.0.1") + lit(b":path", path)
    if length is not None:
        block += lit(b"content-type", b"application/json") + lit(b"content-length", str(length).encode())
    return block


class H2Conn:
    """A raw HTTP/2 client connection that sends DATA only within the windows it is given."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.inbuf = b""
        self.out = bytearray(PREFACE + frame(4, 0, 0))
        self.conn_window = 65535
        self.initial = 65535
        self.windows = {}
        self.pending = {}  # stream -> bytes still to send
        self.next_id = 1
        self.sent = 0
        self.closed = False

    def open_stream(self, data_bytes):
        sid = self.next_id
        self.next_id += 2
        self.out += frame(1, 4, sid, headers_block(b"/api/print"))
        self.windows[sid] = self.initial
        self.pending[sid] = data_bytes
        return sid

    def on_readable(self):
        try:
            chunk = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self.closed = True
            return
        self.inbuf += chunk
        while len(self.inbuf) >= 9:
            length = int.from_bytes(self.inbuf[:3], "big")
            if len(self.inbuf) < 9 + length:
                break
            kind, flags = self.inbuf[3], self.inbuf[4]
            sid = int.from_bytes(self.inbuf[5:9], "big") & 0x7FFFFFFF
            payload = self.inbuf[9:9 + length]
            self.inbuf = self.inbuf[9 + length:]
            if kind == 4 and not flags & 1:
                for i in range(0, len(payload), 6):
                    ident, value = struct.unpack(">HI", payload[i:i + 6])
                    if ident == 4:
                        for s in self.windows:
                            self.windows[s] += value - self.initial
                        self.initial = value
                self.out += frame(4, 1, 0)
            elif kind == 8:
                inc = int.from_bytes(payload, "big") & 0x7FFFFFFF
                if sid == 0:
                    self.conn_window += inc
                elif sid in self.windows:
                    self.windows[sid] += inc
            elif kind == 3 and sid in self.pending:
                self.pending.pop(sid)
            elif kind == 7:
                self.closed = True

    def fill(self):
        for sid, left in list(self.pending.items()):
            n = min(left, self.conn_window, self.windows[sid], 16384)
            if n <= 0:
                continue
            self.out += frame(0, 0, sid, b"a" * n)
            self.conn_window -= n
            self.windows[sid] -= n
            self.sent += n
            self.pending[sid] = left - n
            if self.pending[sid] == 0:
                self.pending.pop(sid)

    def flush(self):
        if not self.out or self.closed:
            return
        try:
            n = self.sock.send(self.out)
            del self.out[:n]
        except BlockingIOError:
            pass
        except OSError:
            self.closed = True


def drive(conns, seconds, ping_every=None):
    sel = selectors.DefaultSelector()
    for c in conns:
        sel.register(c.sock, selectors.EVENT_READ, c)
    end = time.monotonic() + seconds
    next_ping = time.monotonic()
    while time.monotonic() < end:
        if ping_every and time.monotonic() >= next_ping:
            for c in conns:
                c.out += frame(6, 0, 0, b"\0" * 8)
            next_ping += ping_every
        for c in conns:
            c.fill()
            c.flush()
        for key, _ in sel.select(0.05):
            key.data.on_readable()
    return sel


def case_chunk_ext(binary):
    agent = Agent(binary)
    try:
        s = socket.create_connection(("127.0.0.1", agent.port))
        s.settimeout(5)
        s.sendall(b"POST /api/printers/remove HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\nb;x=")
        piece = b"a" * (1 << 20)
        sent = 0
        answered = b""
        s.setblocking(False)
        while sent < 300 * (1 << 20):
            try:
                answered += s.recv(4096)
                break
            except BlockingIOError:
                pass
            except OSError:
                break
            try:
                sent += s.send(piece)
            except BlockingIOError:
                time.sleep(0.001)
            except OSError:
                break
        time.sleep(0.5)
        rss = rss_mb(agent.proc.pid)
        s.setblocking(True)
        s.settimeout(2)
        try:
            answered += s.recv(4096)
        except OSError:
            pass
        status = answered.split(b"\r\n", 1)[0].decode() or "no answer"
        print(f"chunk-ext: sent {sent / 2**20:.0f} MiB, agent RSS {rss:.0f} MB, answer: {status}")
    finally:
        agent.close()


def case_h1_slow(binary):
    agent = Agent(binary)
    try:
        small_post(agent.port)  # the first request of a fresh agent is slower
        idle = small_post(agent.port)
        peers = []
        for i in range(11):
            s = socket.create_connection(("127.0.0.1", agent.port))
            if i % 2:
                s.sendall(b"POST /api/print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3200000\r\na")
            else:
                s.sendall(b"POST /api/print HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\na")
            peers.append(s)
        time.sleep(0.5)
        busy = small_post(agent.port, timeout=60)
        fmt = lambda t: f"{t * 1000:.1f} ms" if t is not None else "no answer within 60 s"
        print(f"h1-slow: small POST idle {fmt(idle)}, with 11 slow peers {fmt(busy)}")
        for s in peers:
            s.close()
    finally:
        agent.close()


def case_h2_slow(binary):
    agent = Agent(binary)
    try:
        small_post(agent.port)  # the first request of a fresh agent is slower
        idle = small_post(agent.port)
        conn = H2Conn(agent.port)
        for _ in range(11):
            conn.open_stream(0)
        import threading
        result = {}
        t = threading.Thread(target=lambda: result.setdefault("t", small_post(agent.port, timeout=60)))
        drive([conn], 0.5, ping_every=10)
        t.start()
        while t.is_alive():
            drive([conn], 0.5, ping_every=10)
        fmt = lambda t: f"{t * 1000:.1f} ms" if t is not None else "no answer within 60 s"
        print(f"h2-slow: small POST idle {fmt(idle)}, with 11 silent streams {fmt(result.get('t'))}")
    finally:
        agent.close()


def case_h2_memory(binary):
    agent = Agent(binary)
    try:
        before = rss_mb(agent.proc.pid)
        conns = [H2Conn(agent.port) for _ in range(40)]
        for c in conns:
            for _ in range(200):
                c.open_stream(65532)
        drive(conns, 8)
        after = rss_mb(agent.proc.pid)
        sent = sum(c.sent for c in conns)
        print(f"h2-memory: RSS {before:.0f} MB -> {after:.0f} MB; DATA the agent let in: {sent / 2**20:.0f} MiB")
    finally:
        agent.close()


if __name__ == "__main__":
    binary = os.path.abspath(sys.argv[1])
    for case in (case_chunk_ext, case_h1_slow, case_h2_slow, case_h2_memory):
        case(binary)
