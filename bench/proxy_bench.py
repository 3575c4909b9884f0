#!/usr/bin/env python3
"""Loopback benchmark of the sandbox network proxy (velmorasandbox --run-proxy)
beside the proxies a user would pick instead: tinyproxy for the HTTP port
(CONNECT and plain forwarding) and microsocks for the SOCKS5 port.

Everything runs against local servers on 127.0.0.1 only:
  * bulk downloads through a CONNECT tunnel, through SOCKS5 and as a plain
    forwarded GET, and a plain forwarded POST upload, next to a direct
    connection;
  * new tunnels per second, one client at a time and 32 at once (CONNECT
    against tinyproxy, SOCKS5 against microsocks);
  * plain forwarded small requests per second (wrk), in a network namespace
    of the benchmark's own where ports in TIME_WAIT are not reused, as for a
    destination that is not on loopback (loopback in the machine's own
    namespace reuses them and hides what a connection per request costs);
  * the CPU an idle proxy uses, and its resident memory with 1,000 idle
    tunnels open;
  * answers in pieces: the time of one request and its answer on one
    kept-alive connection, where the origin writes each chunked answer in
    three writes 1 ms apart (as an application server streams one), direct,
    forwarded over HTTP/1.1 and HTTP/2 (h2load), and through a CONNECT and a
    SOCKS5 tunnel, beside tinyproxy and microsocks.
Loopback figures move with whatever else the machine runs, so each comparison
alternates between the proxies in short rounds and takes the median, and the
results end with the ratios against the targets and how many of them are met.
One ratio has no target and is printed for information: the resident memory
of idle SOCKS5 tunnels against microsocks (the memory target is the one of
idle CONNECT tunnels against tinyproxy). Where no network namespace can be
made (unshare -rn), the small requests run on the machine's own loopback, and
the benchmark says so.

Usage: bench/proxy_bench.py --binary BUILD/packages/sandbox-helper/native/sandbox/velmorasandbox
       [--bytes N] [--seconds S] [--rounds R] [--tunnels N] [--io-buffer N] [--only LIST]
Build the binary without sanitizers (CMAKE_BUILD_TYPE=Release) for figures
worth comparing. The peers are Debian packages (scripts/install-deps.sh); a
peer that is missing is skipped and its ratios are not printed.

--io-buffer sets the size of the writes of the source servers and of the reads
and writes of the clients (1 MiB by default), for the direct connection and
the proxied ones alike.
"""

import argparse
import asyncio
import json
import multiprocessing
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"
CHUNK = 1 << 20
SECTIONS = ("bulk", "tunnels", "requests", "idle", "pieces")
# The answer of the pieces origin, in its three writes, and its body.
PIECES = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
          b"10\r\nfirst piece....\n\r\n", b"10\r\nsecond piece...\n\r\n", b"10\r\nthird piece....\n\r\n0\r\n\r\n")
PIECES_GAP = 0.001
PIECES_REQUESTS = 50


def set_io_buffer(size):
    global CHUNK
    CHUNK = max(1, size)


# ---------------------------------------------------------------------------
# Local servers


def start_thread(target, *args):
    t = threading.Thread(target=target, args=args, daemon=True)
    t.start()
    return t


def listen():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((LOOPBACK, 0))
    s.listen(4096)
    return s


def serve_forever(srv, serve):
    def loop():
        while True:
            conn, _ = srv.accept()
            start_thread(serve, conn)

    start_thread(loop)
    return srv.getsockname()[1]


def send_bytes(conn, total):
    block = memoryview(bytes(CHUNK))
    left = total
    while left > 0:
        n = min(left, CHUNK)
        conn.sendall(block[:n])
        left -= n


def recv_bytes(conn, total, already=0):
    got = already
    buf = memoryview(bytearray(CHUNK))
    while got < total:
        n = conn.recv_into(buf, min(CHUNK, total - got))
        if n == 0:
            raise ConnectionError(f"short transfer: {got} of {total}")
        got += n


def source_server(total):
    """Raw bytes: sends `total` bytes to every connection once it has read one
    byte (the tunnels' far end)."""

    def serve(conn):
        with conn:
            if conn.recv(1):
                send_bytes(conn, total)

    return serve_forever(listen(), serve)


def read_head(conn, data=b""):
    while b"\r\n\r\n" not in data:
        more = conn.recv(65536)
        if not more:
            return None, b""
        data += more
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def asks_close(head):
    """Whether a request head asks for its connection to be closed after the
    answer (as every forwarded request of a proxy that opens a connection
    per request does)."""
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"connection" and b"close" in value.lower():
            return True
    return False


def content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


def keep_alive_server(answer):
    """An HTTP/1.1 origin that answers each request of a connection with
    answer(conn, head, rest), which gives back the bytes read beyond the
    request, and closes a connection whose request asks for it."""

    def serve(conn):
        with conn:
            rest = b""
            while True:
                head, rest = read_head(conn, rest)
                if head is None:
                    return
                rest = answer(conn, head, rest)
                if asks_close(head):
                    return

    return serve_forever(listen(), serve)


def http_bulk_server(total):
    """An HTTP/1.1 origin: GET answers `total` bytes with a Content-Length;
    POST reads its body and answers with a short text."""

    def answer(conn, head, rest):
        if head.startswith(b"POST"):
            recv_bytes(conn, content_length(head), len(rest))
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
            return b""
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: %d\r\n\r\n" % total)
        send_bytes(conn, total)
        return rest

    return keep_alive_server(answer)


def pieces_server():
    """An HTTP/1.1 origin that sends every write at once (TCP_NODELAY) and
    writes each answer, chunked, in three writes PIECES_GAP apart."""

    def answer(conn, head, rest):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i, piece in enumerate(PIECES):
            if i:
                time.sleep(PIECES_GAP)
            conn.sendall(piece)
        return rest

    return keep_alive_server(answer)


def echo_server_process(port_queue):
    """An asyncio echo server in a process of its own (for many tunnels)."""

    async def handle(reader, writer):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except ConnectionError:
            pass
        writer.close()

    async def main():
        server = await asyncio.start_server(handle, LOOPBACK, 0, backlog=4096)
        port_queue.put(server.sockets[0].getsockname()[1])
        await server.serve_forever()

    raise_fd_limit()
    asyncio.run(main())


def http_server_process(sock):
    """A minimal keep-alive HTTP/1.1 origin with a fixed answer; it closes a
    connection whose request asks for it, as servers do."""
    body = b"hello from the origin\n"
    answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: text/plain\r\n\r\n%s" % (len(body), body)

    async def handle(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                if not head:
                    break
                writer.write(answer)
                await writer.drain()
                if asks_close(head):
                    break
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        writer.close()

    async def main():
        server = await asyncio.start_server(handle, sock=sock, backlog=4096)
        await server.serve_forever()

    raise_fd_limit()
    asyncio.run(main())


def start_small_origin():
    """Four processes of http_server_process sharing one listening socket;
    gives its port. They end with the benchmark (daemon processes)."""
    sock = listen()
    for _ in range(4):
        multiprocessing.Process(target=http_server_process, args=(sock,), daemon=True).start()
    return sock.getsockname()[1]


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 65536)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


# ---------------------------------------------------------------------------
# Proxies


class Proxy:
    def __init__(self, name, http_port, socks_port, process):
        self.name = name
        self.http_port = http_port
        self.socks_port = socks_port
        self.process = process

    def status_kib(self, key):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def rss_kib(self):
        return self.status_kib("VmRSS")

    def cpu_seconds(self):
        """User and system time of every thread of the process."""
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def free_port():
    s = socket.socket()
    s.bind((LOOPBACK, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port):
    for _ in range(200):
        try:
            socket.create_connection((LOOPBACK, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)


def start_sandbox_proxy(binary):
    policy = '{"default":"allow"}'
    p = subprocess.Popen([binary, "--run-proxy", "--policy-json", policy], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, preexec_fn=raise_fd_limit)
    line = p.stdout.readline().decode()
    fields = line.split()
    if len(fields) != 3 or fields[0] != "OK":
        raise SystemExit(f"proxy did not start: {line!r}")
    return Proxy("velmorasandbox", int(fields[1]), int(fields[2]), p)


def start_tinyproxy(workdir):
    exe = shutil.which("tinyproxy") or ("/usr/bin/tinyproxy" if os.path.exists("/usr/bin/tinyproxy") else None)
    if exe is None:
        return None
    port = free_port()
    conf = os.path.join(workdir, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write(f"Port {port}\nListen {LOOPBACK}\nTimeout 600\nMaxClients 4000\nAllow 127.0.0.1\n"
                f"LogLevel Critical\nLogFile \"{workdir}/tinyproxy.log\"\nPidFile \"{workdir}/tinyproxy.pid\"\n"
                "DisableViaHeader Yes\n")
    p = subprocess.Popen([exe, "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL, preexec_fn=raise_fd_limit)
    wait_listening(port)
    return Proxy("tinyproxy", port, None, p)


def start_microsocks():
    exe = shutil.which("microsocks") or ("/usr/bin/microsocks" if os.path.exists("/usr/bin/microsocks") else None)
    if exe is None:
        return None
    port = free_port()
    p = subprocess.Popen([exe, "-i", LOOPBACK, "-p", str(port)], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, preexec_fn=raise_fd_limit)
    wait_listening(port)
    return Proxy("microsocks", None, port, p)


# ---------------------------------------------------------------------------
# Clients


def read_ok_head(sock):
    head, rest = read_head(sock)
    if head is None:
        raise ConnectionError("closed before the answer")
    if not head.startswith(b"HTTP/1.1 200") and not head.startswith(b"HTTP/1.0 200"):
        raise ConnectionError(head.decode(errors="replace"))
    return head, rest


def open_connect_tunnel(proxy_port, target_port):
    s = socket.create_connection((LOOPBACK, proxy_port))
    s.sendall(b"CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (LOOPBACK.encode(), target_port,
                                                                  LOOPBACK.encode(), target_port))
    _, rest = read_ok_head(s)
    return s, rest


def open_socks_tunnel(socks_port, target_port):
    s = socket.create_connection((LOOPBACK, socks_port))
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise ConnectionError("socks greeting refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(LOOPBACK) + target_port.to_bytes(2, "big"))
    reply = b""
    while len(reply) < 10:
        more = s.recv(10 - len(reply))
        if not more:
            raise ConnectionError("socks closed")
        reply += more
    if reply[1] != 0:
        raise ConnectionError(f"socks reply {reply[1]}")
    return s, b""


def tunnel_download(kind, port, source_port, total):
    if kind == "direct":
        s, rest = socket.create_connection((LOOPBACK, source_port)), b""
    elif kind == "connect":
        s, rest = open_connect_tunnel(port, source_port)
    else:
        s, rest = open_socks_tunnel(port, source_port)
    with s:
        start = time.perf_counter()
        s.sendall(b"g")
        recv_bytes(s, total, len(rest))
        return total / (time.perf_counter() - start)


def forwarded_download(port, origin_port, total):
    with socket.create_connection((LOOPBACK, port)) as s:
        start = time.perf_counter()
        s.sendall(b"GET http://%s:%d/bulk HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (
            LOOPBACK.encode(), origin_port, LOOPBACK.encode(), origin_port))
        head, rest = read_ok_head(s)
        if content_length(head) != total:
            raise ConnectionError("unexpected length: " + head.decode(errors="replace"))
        recv_bytes(s, total, len(rest))
        return total / (time.perf_counter() - start)


def forwarded_upload(port, origin_port, total):
    with socket.create_connection((LOOPBACK, port)) as s:
        start = time.perf_counter()
        s.sendall(b"POST http://%s:%d/up HTTP/1.1\r\nHost: %s:%d\r\nContent-Length: %d\r\n\r\n" % (
            LOOPBACK.encode(), origin_port, LOOPBACK.encode(), origin_port, total))
        send_bytes(s, total)
        read_ok_head(s)
        return total / (time.perf_counter() - start)


def curl_download(port, origin_port):
    """The same download as a client program does it: curl through the HTTP port."""
    out = subprocess.run(["curl", "-s", "-S", "-o", "/dev/null", "-w", "%{speed_download}", "-x",
                          f"http://{LOOPBACK}:{port}", f"http://{LOOPBACK}:{origin_port}/bulk"],
                         capture_output=True, text=True,
                         env={k: v for k, v in os.environ.items() if "proxy" not in k.lower()})
    if out.returncode != 0:
        raise ConnectionError(out.stderr)
    return float(out.stdout)


def read_pieces_answer(sock, data):
    """Reads one answer of pieces_server; gives the bytes read beyond it, or
    None when the connection closed first. Whether the connection closes
    after it is told by the second value."""
    end = b"0\r\n\r\n"
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            at = data.find(end, head_end + 4)
            if at >= 0:
                head = data[:head_end].lower()
                closes = b"connection: close" in head or head.startswith(b"http/1.0")
                return data[at + len(end):], closes
        more = sock.recv(65536)
        if not more:
            return None, True
        data += more


def pieces_request_ms(opener, request, count):
    """The median time of a request and its whole answer, in ms, over `count`
    requests on one kept-alive connection from `opener` (opened anew when the
    other side closes it, which the time then includes: as a client does, a
    request that finds its kept connection closed goes again on a new one)."""
    times = []
    sock, rest = None, b""
    try:
        for _ in range(count):
            start = time.perf_counter()
            for attempt in range(2):
                if sock is None:
                    sock, rest = opener()
                try:
                    sock.sendall(request)
                    rest, closes = read_pieces_answer(sock, rest)
                except ConnectionError:
                    rest = None
                if rest is not None or attempt == 1:
                    break
                sock.close()
                sock, rest = None, b""
            if rest is None:
                raise ConnectionError("closed before the answer")
            times.append(1000 * (time.perf_counter() - start))
            if closes:
                sock.close()
                sock, rest = None, b""
    finally:
        if sock:
            sock.close()
    return statistics.median(times)


def h2load_request_ms(port, origin_port, count):
    """The mean time of a request, in ms, of h2load over HTTP/2 by prior
    knowledge, one request at a time on one connection; None without h2load."""
    h2load = shutil.which("h2load")
    if h2load is None:
        return None
    out = subprocess.run([h2load, "-n", str(count), "-c", "1", "-m", "1", "-H",
                          f":authority: {LOOPBACK}:{origin_port}", f"http://{LOOPBACK}:{port}/pieces"],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("time for request:"):
            seconds = wrk_seconds(line.split()[5])
            return None if seconds is None else 1000 * seconds
    return None


def tunnel_worker(kind, proxy_port, target_port, start_at, seconds, result_queue):
    count = errors = 0
    opener = open_connect_tunnel if kind == "connect" else open_socks_tunnel
    while time.perf_counter() < start_at:
        time.sleep(0.001)
    deadline = start_at + seconds
    while time.perf_counter() < deadline:
        try:
            s, rest = opener(proxy_port, target_port)
            s.sendall(b"x")
            if not rest:
                s.recv(1)
            s.close()
            count += 1
        except OSError:
            errors += 1
    result_queue.put((count, errors))


def tunnels_per_second(kind, port, target_port, seconds, clients, proxy=None):
    """(tunnels per second, errors, CPU of the proxy per tunnel in microseconds)."""
    cpu_before = proxy.cpu_seconds() if proxy else 0
    q = multiprocessing.Queue()
    start_at = time.perf_counter() + 0.3 + 0.01 * clients
    procs = [multiprocessing.Process(target=tunnel_worker, args=(kind, port, target_port, start_at, seconds, q))
             for _ in range(clients)]
    for p in procs:
        p.start()
    results = [q.get() for _ in procs]
    for p in procs:
        p.join()
    count = sum(r[0] for r in results)
    cpu = 1e6 * (proxy.cpu_seconds() - cpu_before) / count if proxy and count else float("nan")
    return count / seconds, sum(r[1] for r in results), cpu


def wrk_seconds(text):
    """A duration as wrk prints it ("3.00s", "1.00m", "250.00ms")."""
    for unit, factor in (("us", 1e-6), ("ms", 1e-3), ("s", 1), ("m", 60), ("h", 3600)):
        if text.endswith(unit):
            try:
                return float(text[:-len(unit)]) * factor
            except ValueError:
                return None
    return None


def wrk_requests_per_second(port, origin_port, seconds, workdir):
    """(answers of status 2xx per second, the text of wrk's error lines)."""
    wrk = shutil.which("wrk")
    if wrk is None:
        return None
    script = os.path.join(workdir, "absolute.lua")
    with open(script, "w") as f:
        f.write(f'wrk.path = "http://{LOOPBACK}:{origin_port}/"\n'
                f'wrk.headers["Host"] = "{LOOPBACK}:{origin_port}"\n')
    out = subprocess.run([wrk, "-t4", "-c64", f"-d{max(1, round(seconds))}s", "-s", script, f"http://{LOOPBACK}:{port}"],
                         capture_output=True, text=True).stdout
    answers, failed, duration, errors = 0, 0, None, []
    for line in out.splitlines():
        words = line.split()
        if len(words) >= 4 and words[1] == "requests" and words[2] == "in":
            answers = int(words[0])
            duration = wrk_seconds(words[3].rstrip(","))
        if line.strip().startswith("Non-2xx or 3xx responses:"):
            failed = int(line.split(":")[1])
            errors.append(line.strip())
        if "Socket errors" in line:
            errors.append(line.strip())
    if not duration:
        return float("nan"), "wrk gave no figures: " + out.strip()[-200:]
    return (answers - failed) / duration, "; ".join(errors) or None


def idle_tunnels(kind, proxy, echo_port, count, idle_seconds):
    """Opens `count` tunnels, checks that each carries data, then leaves them
    idle. Returns (opened, errors, RSS in KiB, CPU share of one core while
    idle)."""
    socks_ = []
    errors = 0
    port = proxy.http_port if kind == "connect" else proxy.socks_port
    opener = open_connect_tunnel if kind == "connect" else open_socks_tunnel
    for _ in range(count):
        try:
            s, _ = opener(port, echo_port)
            socks_.append(s)
        except OSError:
            errors += 1
    for s in socks_:
        try:
            s.sendall(b"ping")
        except OSError:
            errors += 1
    for s in socks_:
        try:
            s.settimeout(10)
            data = b""
            while len(data) < 4:
                more = s.recv(4 - len(data))
                if not more:
                    break
                data += more
            if data != b"ping":
                errors += 1
        except OSError:
            errors += 1
    # The proxy has just worked: give it a moment before it counts as idle.
    time.sleep(0.5)
    rss = proxy.rss_kib()
    cpu_before, wall_before = proxy.cpu_seconds(), time.perf_counter()
    time.sleep(idle_seconds)
    cpu_share = (proxy.cpu_seconds() - cpu_before) / (time.perf_counter() - wall_before)
    for s in socks_:
        s.close()
    return len(socks_), errors, rss, cpu_share


# ---------------------------------------------------------------------------
# Runs and report


def alternate_values(rounds, runs):
    """Runs each (name, function) in turn, `rounds` times; returns each name's
    results in the order of the rounds."""
    results = {name: [] for name, _ in runs}
    for _ in range(rounds):
        for name, fn in runs:
            results[name].append(fn())
    return results


def alternate(rounds, runs):
    """As alternate_values; returns the median of each name's results."""
    return {name: statistics.median(values) for name, values in alternate_values(rounds, runs).items()}


def median_ratio(values, references):
    """The median of the ratios of results taken in the same round: a
    reference whose speed drifts from round to round (loopback throughput on a
    shared machine swings by a factor of two) weighs on both sides alike."""
    return statistics.median(v / r for v, r in zip(values, references))


def alternate_tuples(rounds, runs):
    """As alternate, for functions that return tuples: the median of each
    member."""
    results = {name: [] for name, _ in runs}
    for _ in range(rounds):
        for name, fn in runs:
            results[name].append(fn())
    return {name: tuple(statistics.median(v[i] for v in values) for i in range(len(values[0])))
            for name, values in results.items()}


def small_requests(ours, tiny, origin_port, seconds, rounds, workdir):
    """Forwarded small requests per second through each proxy, alternating in
    rounds: the medians by name ("ours", "tiny"), or None without wrk."""
    if shutil.which("wrk") is None:
        print("  wrk not installed")
        return None
    runs = [("ours", lambda: wrk_requests_per_second(ours.http_port, origin_port, seconds, workdir))]
    if tiny:
        runs.append(("tiny", lambda: wrk_requests_per_second(tiny.http_port, origin_port, seconds, workdir)))
    results = alternate_values(rounds, runs)
    medians = {}
    for name, values in results.items():
        medians[name] = statistics.median(v[0] for v in values)
        errs = [v[1] for v in values if v[1]]
        print(f"  {name:14}: {medians[name]:9.0f} /s{' (' + errs[-1] + ')' if errs else ''}", flush=True)
    return medians


# Run as root of the benchmark's own network namespace: loopback up, and no
# reuse of local ports held in TIME_WAIT, as for destinations that are not on
# loopback.
NAMESPACE_SETUP = "ip link set lo up && echo 0 > /proc/sys/net/ipv4/tcp_tw_reuse"


def small_requests_in_namespace(args):
    """The small requests of small_requests, run by this benchmark started
    again in a network namespace of its own (with its own origin and
    proxies): the medians, or None when no namespace can be made here."""
    if shutil.which("unshare") is None:
        return None
    command = ["unshare", "-rn", "sh", "-c", NAMESPACE_SETUP + ' && exec "$@"', "sh", sys.executable,
               os.path.abspath(__file__), "--binary", os.path.abspath(args.binary), "--only", "requests",
               "--seconds", str(args.seconds), "--rounds", str(args.rounds), "--in-namespace"]
    child = subprocess.run(command, capture_output=True, text=True)
    medians = None
    for line in child.stdout.splitlines():
        if line.startswith("MEDIANS "):
            medians = json.loads(line[len("MEDIANS "):])
        elif line.startswith("  "):
            print(line)
    if child.returncode != 0 or medians is None:
        print(f"  no network namespace of its own ({(child.stderr.strip() or child.stdout.strip())[-200:]})")
        return None
    return medians


def run_in_namespace(args):
    """The benchmark started by small_requests_in_namespace: an origin and the
    proxies of this namespace, the small requests, and their medians on a
    line of their own."""
    workdir = tempfile.mkdtemp(prefix="proxy-bench-")
    origin_port = start_small_origin()
    ours = start_sandbox_proxy(args.binary)
    tiny = start_tinyproxy(workdir)
    try:
        medians = small_requests(ours, tiny, origin_port, args.seconds, args.rounds, workdir)
        print("MEDIANS " + json.dumps(medians or {}))
    finally:
        for proxy in (ours, tiny):
            if proxy:
                proxy.stop()
        shutil.rmtree(workdir, ignore_errors=True)


class Report:
    """The figures against their targets, and figures printed for information
    beside them (a target of None), which the summary does not count."""

    def __init__(self):
        self.lines = []

    def ratio(self, text, ours, theirs, target_text, ok):
        if ours is None or theirs is None or theirs == 0:
            return
        r = ours / theirs
        self.lines.append((text, r, target_text, ok(r)))

    def info(self, text, ours, theirs):
        if ours is None or theirs is None or theirs == 0:
            return
        self.lines.append((text, ours / theirs, None, None))

    def absolute(self, text, value, target_text, met):
        self.lines.append((text, value, target_text, met))

    def print_ratios(self):
        if not self.lines:
            return
        print("== ratios (ours / reference)")
        for text, r, target_text, met in self.lines:
            if target_text is None:
                print(f"  {text:44}: {r:6.2f}  information, not a target")
            else:
                print(f"  {text:44}: {r:6.2f}  target {target_text:6} {'met' if met else 'NOT MET'}")
        targets = [(text, met) for text, _, target_text, met in self.lines if target_text is not None]
        missed = [text for text, met in targets if not met]
        summary = f"== targets: {len(targets) - len(missed)} of {len(targets)} met"
        print(summary + (" (not met: " + "; ".join(missed) + ")" if missed else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--bytes", type=int, default=512 << 20)
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--bulk-rounds", type=int, default=7, help="rounds of the bulk transfers, which swing most")
    ap.add_argument("--tunnels", type=int, default=1000)
    ap.add_argument("--io-buffer", type=int, default=CHUNK)
    ap.add_argument("--only", default=",".join(SECTIONS), help="comma-separated: " + ", ".join(SECTIONS))
    ap.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    set_io_buffer(args.io_buffer)
    raise_fd_limit()
    only = set(args.only.split(","))
    if args.in_namespace:
        run_in_namespace(args)
        return

    workdir = tempfile.mkdtemp(prefix="proxy-bench-")
    total = args.bytes
    source_port = source_server(total)
    bulk_origin_port = http_bulk_server(total)
    q = multiprocessing.Queue()
    echo = multiprocessing.Process(target=echo_server_process, args=(q,), daemon=True)
    echo.start()
    echo_port = q.get()
    origin_port = start_small_origin()

    ours = start_sandbox_proxy(args.binary)
    tiny = start_tinyproxy(workdir)
    micro = start_microsocks()
    proxies = [p for p in (ours, tiny, micro) if p]
    if tiny is None:
        print("tinyproxy not installed: no HTTP reference figures")
    if micro is None:
        print("microsocks not installed: no SOCKS5 reference figures")
    report = Report()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors; medians of {args.rounds} rounds "
          f"({args.bulk_rounds} for the bulk transfers)")
    try:
        if "bulk" in only:
            mib = total / (1 << 20)
            print(f"== bulk transfers of {mib:.0f} MiB ({CHUNK}-byte writes and reads at the ends), MB/s")
            # The forwarded GET runs right after the direct transfer it is held
            # against.
            runs = [("direct", lambda: tunnel_download("direct", None, source_port, total)),
                    ("ours get", lambda: forwarded_download(ours.http_port, bulk_origin_port, total)),
                    ("ours connect", lambda: tunnel_download("connect", ours.http_port, source_port, total)),
                    ("ours socks", lambda: tunnel_download("socks", ours.socks_port, source_port, total)),
                    ("ours post", lambda: forwarded_upload(ours.http_port, bulk_origin_port, total))]
            if shutil.which("curl"):
                runs.append(("ours curl", lambda: curl_download(ours.http_port, bulk_origin_port)))
            if tiny:
                runs += [("tiny connect", lambda: tunnel_download("connect", tiny.http_port, source_port, total)),
                         ("tiny get", lambda: forwarded_download(tiny.http_port, bulk_origin_port, total)),
                         ("tiny post", lambda: forwarded_upload(tiny.http_port, bulk_origin_port, total))]
                if shutil.which("curl"):
                    runs.append(("tiny curl", lambda: curl_download(tiny.http_port, bulk_origin_port)))
            if micro:
                runs += [("micro socks", lambda: tunnel_download("socks", micro.socks_port, source_port, total))]
            bulk_values = alternate_values(args.bulk_rounds, runs)
            bulk = {name: statistics.median(values) for name, values in bulk_values.items()}
            direct = bulk["direct"]
            labels = {"connect": "CONNECT tunnel download", "socks": "SOCKS5 download", "get": "forwarded GET download",
                      "post": "forwarded POST upload", "curl": "curl -x download (plain http)"}
            print(f"  {'direct connection':44}: {direct / 1e6:9.1f}")
            for who, name in (("ours", ours.name), ("tiny", "tinyproxy"), ("micro", "microsocks")):
                for key, label in labels.items():
                    v = bulk.get(f"{who} {key}")
                    if v is not None:
                        print(f"  {name + ' ' + label:44}: {v / 1e6:9.1f} ({100 * v / direct:.0f}% of direct)")
            get_vs_direct = median_ratio(bulk_values["ours get"], bulk_values["direct"])
            report.absolute("forwarded GET / direct (per-round median)", get_vs_direct, ">= 0.8",
                            get_vs_direct >= 0.8)
            report.ratio("forwarded GET / our CONNECT", bulk["ours get"], bulk["ours connect"], ">= 0.8",
                         lambda r: r >= 0.8)
            report.ratio("forwarded POST / our CONNECT", bulk["ours post"], bulk["ours connect"], ">= 0.8",
                         lambda r: r >= 0.8)
            report.ratio("forwarded GET vs tinyproxy", bulk["ours get"], bulk.get("tiny get"), "> 1", lambda r: r > 1)
            report.ratio("forwarded POST vs tinyproxy", bulk["ours post"], bulk.get("tiny post"), "> 1",
                         lambda r: r > 1)
            report.ratio("curl plain-http download vs tinyproxy", bulk.get("ours curl"), bulk.get("tiny curl"), "> 1",
                         lambda r: r > 1)

        if "tunnels" in only:
            print(f"== new tunnels per second (open, one byte each way, close; {args.seconds:g} s per round)")
            for clients in (1, 32):
                runs = [("ours connect", lambda c=clients: tunnels_per_second("connect", ours.http_port, echo_port,
                                                                              args.seconds, c, ours)),
                        ("ours socks", lambda c=clients: tunnels_per_second("socks", ours.socks_port, echo_port,
                                                                            args.seconds, c, ours))]
                if tiny:
                    runs.append(("tiny connect", lambda c=clients: tunnels_per_second(
                        "connect", tiny.http_port, echo_port, args.seconds, c, tiny)))
                if micro:
                    runs.append(("micro socks", lambda c=clients: tunnels_per_second(
                        "socks", micro.socks_port, echo_port, args.seconds, c, micro)))
                rates = alternate_tuples(args.rounds, runs)
                for name, (rate, errors, cpu) in rates.items():
                    print(f"  {name:14} {clients:2} at once: {rate:9.0f} /s ({errors} errors); proxy CPU {cpu:5.0f} us"
                          " per tunnel")
                what = "one at a time" if clients == 1 else "32 at once"
                target, ok = (">= 1", lambda r: r >= 1) if clients == 1 else ("> 1", lambda r: r > 1)
                report.ratio(f"CONNECT tunnels/s {what} vs tinyproxy", rates["ours connect"][0],
                             rates["tiny connect"][0] if tiny else None, target, ok)
                report.ratio(f"SOCKS5 tunnels/s {what} vs microsocks", rates["ours socks"][0],
                             rates["micro socks"][0] if micro else None, target, ok)

        if "requests" in only:
            print(f"== forwarded small requests per second (wrk -t4 -c64, {args.seconds:g} s per round), in a network "
                  "namespace without reuse of ports in TIME_WAIT")
            medians = small_requests_in_namespace(args)
            if medians is None:
                print("  so on this namespace's loopback, where ports in TIME_WAIT are reused:")
                medians = small_requests(ours, tiny, origin_port, args.seconds, args.rounds, workdir) or {}
            report.ratio("forwarded small requests/s vs tinyproxy", medians.get("ours"), medians.get("tiny"), ">= 1",
                         lambda r: r >= 1)

        if "idle" in only:
            print(f"== {args.tunnels} idle tunnels, each proxy started afresh: resident memory and CPU while idle")
            cases = [("ours connect", lambda: start_sandbox_proxy(args.binary), "connect"),
                     ("ours socks", lambda: start_sandbox_proxy(args.binary), "socks")]
            if tiny:
                cases.append(("tiny connect", lambda: start_tinyproxy(workdir), "connect"))
            if micro:
                cases.append(("micro socks", start_microsocks, "socks"))
            held = {}
            for name, start, kind in cases:
                proxy = start()
                try:
                    time.sleep(0.5)
                    fresh = proxy.rss_kib()
                    cpu_before, wall_before = proxy.cpu_seconds(), time.perf_counter()
                    time.sleep(2)
                    idle_cpu = (proxy.cpu_seconds() - cpu_before) / (time.perf_counter() - wall_before)
                    opened, errors, rss, cpu = idle_tunnels(kind, proxy, echo_port, args.tunnels, 3)
                finally:
                    proxy.stop()
                held[name] = (rss, max(cpu, idle_cpu))
                print(f"  {name:14}: RSS {fresh / 1024:5.1f} MiB started, {rss / 1024:5.1f} MiB with {opened} tunnels"
                      f" open ({errors} errors); CPU idle {100 * idle_cpu:.2f}%, with the tunnels idle {100 * cpu:.2f}%"
                      " of a core")
            report.ratio(f"RSS with {args.tunnels} CONNECT tunnels vs tinyproxy", held["ours connect"][0],
                         held["tiny connect"][0] if tiny else None, "<= 1", lambda r: r <= 1)
            report.info(f"RSS with {args.tunnels} SOCKS5 tunnels vs microsocks", held["ours socks"][0],
                        held["micro socks"][0] if micro else None)
            worst = max(held["ours connect"][1], held["ours socks"][1])
            report.absolute("idle CPU, % of one core (absolute)", 100 * worst, "< 1", 100 * worst < 1)
        if "pieces" in only:
            print(f"== answers in pieces (three writes {PIECES_GAP * 1000:g} ms apart), one kept-alive connection: "
                  f"ms per request (median of {PIECES_REQUESTS})")
            pieces_port = pieces_server()
            origin = (LOOPBACK, pieces_port)
            to_origin = b"GET /pieces HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (LOOPBACK.encode(), pieces_port)
            forwarded = b"GET http://%s:%d/pieces HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (
                LOOPBACK.encode(), pieces_port, LOOPBACK.encode(), pieces_port)
            runs = [("direct", lambda: pieces_request_ms(lambda: (socket.create_connection(origin), b""), to_origin,
                                                         PIECES_REQUESTS)),
                    ("ours forwarded", lambda: pieces_request_ms(
                        lambda: (socket.create_connection((LOOPBACK, ours.http_port)), b""), forwarded,
                        PIECES_REQUESTS)),
                    ("ours connect", lambda: pieces_request_ms(
                        lambda: open_connect_tunnel(ours.http_port, pieces_port), to_origin, PIECES_REQUESTS)),
                    ("ours socks", lambda: pieces_request_ms(
                        lambda: open_socks_tunnel(ours.socks_port, pieces_port), to_origin, PIECES_REQUESTS))]
            if shutil.which("h2load"):
                runs.append(("ours h2c", lambda: h2load_request_ms(ours.http_port, pieces_port, PIECES_REQUESTS)))
            if tiny:
                runs += [("tiny forwarded", lambda: pieces_request_ms(
                            lambda: (socket.create_connection((LOOPBACK, tiny.http_port)), b""), forwarded,
                            PIECES_REQUESTS)),
                         ("tiny connect", lambda: pieces_request_ms(
                             lambda: open_connect_tunnel(tiny.http_port, pieces_port), to_origin, PIECES_REQUESTS))]
            if micro:
                runs.append(("micro socks", lambda: pieces_request_ms(
                    lambda: open_socks_tunnel(micro.socks_port, pieces_port), to_origin, PIECES_REQUESTS)))
            pieces = alternate(args.rounds, runs)
            direct_ms = pieces["direct"]
            for name, ms in pieces.items():
                if ms is not None:
                    print(f"  {name:16}: {ms:7.2f} ms ({ms / direct_ms:.1f} x direct)")
            for key, label in (("forwarded", "forwarded HTTP/1.1"), ("h2c", "forwarded HTTP/2"),
                               ("connect", "CONNECT tunnel"), ("socks", "SOCKS5 tunnel")):
                report.info(f"answers in pieces, {label}: ms / direct", pieces.get(f"ours {key}"), direct_ms)
            report.info("answers in pieces, forwarded: ms vs tinyproxy", pieces.get("ours forwarded"),
                        pieces.get("tiny forwarded"))
            report.info("answers in pieces, CONNECT: ms vs tinyproxy", pieces.get("ours connect"),
                        pieces.get("tiny connect"))
            report.info("answers in pieces, SOCKS5: ms vs microsocks", pieces.get("ours socks"),
                        pieces.get("micro socks"))
        report.print_ratios()
    finally:
        for proxy in proxies:
            proxy.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
