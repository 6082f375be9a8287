#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The web page's server under attack, on loopback: `velm-metrivox demo --web` runs while a mix of
# hostile clients (endless chunked bodies, rebinding Host names, slowloris clients sending a header
# line a second, silent connections, hundreds of event streams, streams that never read, malformed
# Content-Length) hammers it from many 127.0.0.0/8 addresses, and one well-behaved page (an event
# stream and /state.json requests from 127.0.0.1) is measured before and during the attack.
# Reports ratios against the calm phase of the same run. Too long for the test suite.
# Usage: tools/web-attack.py PROGRAM [--seconds N]
import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("program")
parser.add_argument("--seconds", type=float, default=60.0, help="length of the attack (default 60)")
parser.add_argument("--calm", type=float, default=8.0, help="length of the calm phase (default 8)")
args = parser.parse_args()

child = subprocess.Popen(
    [args.program, "demo", "--web", "127.0.0.1:0", "--json", "--seconds",
     str(args.calm + args.seconds + 30), "-v"],
    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
port = None
for line in child.stderr:
    m = re.search(r"web page at http://127\.0\.0\.1:(\d+)/", line)
    if m:
        port = int(m.group(1))
        break
if port is None:
    sys.exit("web-attack: the program printed no URL")
threading.Thread(target=lambda: [None for _ in child.stderr], daemon=True).start()

stop = threading.Event()
attacking = threading.Event()


def rss_kib(field):
    with open(f"/proc/{child.pid}/status") as f:
        for l in f:
            if l.startswith(field):
                return int(l.split()[1])
    return 0


def connect(source="127.0.0.1", timeout=10.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def request(raw, source="127.0.0.1", timeout=10.0):
    """Sends raw bytes, answers the status line (or the error)."""
    try:
        s = connect(source, timeout)
        s.sendall(raw)
        data = b""
        while b"\r\n" not in data:
            got = s.recv(4096)
            if not got:
                break
            data += got
        s.close()
        return data.split(b"\r\n", 1)[0].decode(errors="replace")
    except OSError as e:
        return f"error {e}"


# --- The well-behaved page: a stream and the state, from 127.0.0.1 ---
latencies = {"calm": [], "attack": []}
updates = {"calm": 0, "attack": 0}
failures = {"calm": 0, "attack": 0}


def phase():
    return "attack" if attacking.is_set() else "calm"


def page_state():
    while not stop.is_set():
        t0 = time.monotonic()
        status = request(b"GET /state.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                         timeout=20.0)
        dt = time.monotonic() - t0
        if status.startswith("HTTP/1.1 200"):
            latencies[phase()].append(dt)
        else:
            failures[phase()] += 1
        time.sleep(0.05)


def page_stream():
    while not stop.is_set():
        try:
            s = connect(timeout=5.0)
            s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            while not stop.is_set():
                got = s.recv(65536)
                if not got:
                    break
                updates[phase()] += got.count(b'data: {"seq"')
            s.close()
        except OSError:
            failures[phase()] += 1


# --- The attackers, each from addresses of its own ---
counts = {"413": 0, "chunked_bytes": 0, "rebind_200": 0, "rebind_other": 0, "cl_400": 0,
          "cl_other": 0, "events_503": 0, "events_200": 0, "slow_reconnects": 0}
lock = threading.Lock()


def count(key, n=1):
    with lock:
        counts[key] += n


def chunked_flood(source):
    chunk = b"%x\r\n" % (1 << 20) + b"x" * (1 << 20) + b"\r\n"
    while attacking.is_set():
        try:
            s = connect(source)
            s.sendall(b"POST /control/tap HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n")
            s.setblocking(False)
            sent = 0
            answer = b""
            while attacking.is_set() and sent < (1 << 30):  # up to 1 GiB a request
                try:
                    answer += s.recv(4096)
                    if answer:
                        break
                except BlockingIOError:
                    pass
                try:
                    sent += s.send(chunk)
                except BlockingIOError:
                    time.sleep(0.001)
            count("chunked_bytes", sent)
            if answer.startswith(b"HTTP/1.1 413"):
                count("413")
            s.close()
        except OSError:
            time.sleep(0.01)


def rebinding(source):
    while attacking.is_set():
        for host in (b"127.attacker.example", b"127.0.0.1.nip.io"):
            status = request(b"POST /control/resync HTTP/1.1\r\nHost: " + host + b":" +
                             str(port).encode() + b"\r\nOrigin: http://" + host + b":" +
                             str(port).encode() + b"\r\nContent-Length: 0\r\n\r\n", source)
            count("rebind_200" if status.startswith("HTTP/1.1 200") else "rebind_other")
        time.sleep(0.02)


def malformed(source):
    while attacking.is_set():
        for raw in (b"POST /control/tap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n",
                    b"POST /control/tap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                    b"Content-Length: 5\r\n\r\nhello"):
            status = request(raw, source)
            count("cl_400" if status.startswith("HTTP/1.1 400") else "cl_other")
        time.sleep(0.02)


def slow_clients(sources, silent):
    """Keeps one connection per source entry open, sending a header line a second (or nothing);
    one that the server closes is opened again."""
    conns = [None] * len(sources)
    while attacking.is_set():
        for i, src in enumerate(sources):
            try:
                if conns[i] is None:
                    conns[i] = connect(src, timeout=2.0)
                    conns[i].setblocking(False)
                    if not silent:
                        conns[i].send(b"GET /state.json HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                    count("slow_reconnects")
                elif not silent:
                    conns[i].send(b"X-Slow: 1\r\n")
                else:
                    try:
                        if conns[i].recv(1) == b"":
                            raise OSError("closed")
                    except BlockingIOError:
                        pass
            except OSError:
                if conns[i] is not None:
                    conns[i].close()
                conns[i] = None
        time.sleep(1.0)
    for c in conns:
        if c is not None:
            c.close()


def streams(sources, read):
    conns = []
    for src in sources:
        try:
            s = connect(src, timeout=5.0)
            s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            if not read:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            conns.append(s)
        except OSError:
            pass
    for s in conns:
        s.setblocking(False)
    seen = set()
    while attacking.is_set():
        for s in conns:
            if not read:
                continue
            try:
                got = s.recv(65536)
                if s not in seen and got:
                    seen.add(s)
                    count("events_503" if got.startswith(b"HTTP/1.1 503") else "events_200")
            except (BlockingIOError, OSError):
                pass
        time.sleep(0.01)
    for s in conns:
        s.close()


def addresses(first, n, each):
    return [f"127.0.{first + i // 250}.{2 + i % 250}" for i in range(n) for _ in range(each)]


threads = [threading.Thread(target=page_state, daemon=True),
           threading.Thread(target=page_stream, daemon=True)]
for t in threads:
    t.start()
time.sleep(args.calm)
calm_rss = rss_kib("VmRSS")
attacking.set()
attackers = [
    threading.Thread(target=chunked_flood, args=("127.0.10.2",)),
    threading.Thread(target=chunked_flood, args=("127.0.10.3",)),
    threading.Thread(target=rebinding, args=("127.0.11.2",)),
    threading.Thread(target=malformed, args=("127.0.12.2",)),
    # 300 slowloris clients over 30 addresses, 300 silent ones over 30 more
    threading.Thread(target=slow_clients, args=(addresses(20, 30, 10), False)),
    threading.Thread(target=slow_clients, args=(addresses(30, 30, 10), True)),
    # 220 streams that read, over 22 addresses; 64 that never read, over 8 more
    threading.Thread(target=streams, args=(addresses(40, 22, 10), True)),
    threading.Thread(target=streams, args=(addresses(50, 8, 8), False)),
]
for t in attackers:
    t.start()
time.sleep(args.seconds)
attacking.clear()
for t in attackers:
    t.join()
peak_rss = rss_kib("VmHWM")
after_rss = rss_kib("VmRSS")
stop.set()
child.terminate()
child.wait(timeout=20)


def summary(values):
    if not values:
        return "none"
    values = sorted(values)
    return (f"median {statistics.median(values) * 1000:.2f} ms, "
            f"p99 {values[int(0.99 * (len(values) - 1))] * 1000:.2f} ms, max {values[-1] * 1000:.2f} ms")


calm_rate = updates["calm"] / args.calm
attack_rate = updates["attack"] / args.seconds
print(f"web-attack: {args.seconds:.0f} s of attack after {args.calm:.0f} s calm, port {port}")
print(f"  /state.json calm:   {summary(latencies['calm'])} ({len(latencies['calm'])} requests, "
      f"{failures['calm']} failed)")
print(f"  /state.json attack: {summary(latencies['attack'])} ({len(latencies['attack'])} requests, "
      f"{failures['attack']} failed)")
if latencies["calm"] and latencies["attack"]:
    print(f"  median latency attack/calm: "
          f"{statistics.median(latencies['attack']) / statistics.median(latencies['calm']):.2f}x")
print(f"  the page's stream: {calm_rate:.1f} updates/s calm, {attack_rate:.1f} attack "
      f"(ratio {attack_rate / calm_rate if calm_rate else 0:.3f})")
print(f"  memory: {calm_rss} KiB calm, peak {peak_rss} KiB, {after_rss} KiB after "
      f"(after/calm {after_rss / calm_rss:.2f}x)")
print(f"  chunked bodies: {counts['413']} refused with 413; the senders' sockets took "
      f"{counts['chunked_bytes'] / max(1, counts['413']) / 2**20:.2f} MiB each before the answer "
      f"came (kernel buffers on both sides; the server stores at most its body bound)")
print(f"  rebinding hosts: {counts['rebind_200']} taken, {counts['rebind_other']} refused")
print(f"  malformed Content-Length: {counts['cl_400']} refused with 400, {counts['cl_other']} other")
print(f"  extra streams: {counts['events_200']} served, {counts['events_503']} told 503")
print(f"  slow and silent clients: {counts['slow_reconnects']} connections opened")
ok = (counts["rebind_200"] == 0 and counts["cl_other"] == 0 and failures["attack"] == 0 and
      after_rss < 4 * calm_rss)
sys.exit(0 if ok else 1)
