#!/usr/bin/env python3
"""Loopback benchmark of the sandbox network proxy (velmorasandbox --run-proxy).

Measures, against local servers on 127.0.0.1 only:
  * bulk throughput through a CONNECT tunnel and through SOCKS5, versus a
    direct connection (1 GB by default);
  * new CONNECT tunnels per second (several client processes);
  * plain forwarded requests per second (wrk with absolute-form targets);
  * 1,000 concurrent open tunnels and the proxy's resident memory.
The same load runs through tinyproxy (started here on loopback) as a reference
when it is installed.

Usage: bench/proxy_bench.py --binary BUILD/packages/sandbox-helper/native/sandbox/velmorasandbox
       [--bytes N] [--seconds S] [--tunnels N] [--io-buffer N]
Build the binary without sanitizers (CMAKE_BUILD_TYPE=Release) for figures
worth comparing.

--io-buffer sets the size of the writes of the source server and of the reads
of the receiving client (1 MiB by default), for the direct connection and the
proxied ones alike. The proxy relays through buffers of 8 KiB, so with large
end buffers the direct connection moves each byte with far fewer system calls
than the relay can; ordinary application buffers (8-64 KiB) compare the proxy
with what such an application gets directly.
"""

import argparse
import asyncio
import multiprocessing
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"
CHUNK = 1 << 20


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


def source_server(total):
    """Sends `total` bytes to every connection once it has read one byte."""
    srv = listen()

    def serve(conn):
        with conn:
            if not conn.recv(1):
                return
            block = memoryview(bytes(CHUNK))
            left = total
            while left > 0:
                n = min(left, CHUNK)
                conn.sendall(block[:n])
                left -= n

    def loop():
        while True:
            conn, _ = srv.accept()
            start_thread(serve, conn)

    start_thread(loop)
    return srv.getsockname()[1]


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
    """A minimal keep-alive HTTP/1.1 origin with a fixed answer."""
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
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        writer.close()

    async def main():
        server = await asyncio.start_server(handle, sock=sock, backlog=4096)
        await server.serve_forever()

    raise_fd_limit()
    asyncio.run(main())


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

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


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
    s = socket.socket()
    s.bind((LOOPBACK, 0))
    port = s.getsockname()[1]
    s.close()
    conf = os.path.join(workdir, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write(f"Port {port}\nListen {LOOPBACK}\nTimeout 600\nMaxClients 4000\nAllow 127.0.0.1\n"
                f"LogLevel Critical\nLogFile \"{workdir}/tinyproxy.log\"\nPidFile \"{workdir}/tinyproxy.pid\"\n"
                "DisableViaHeader Yes\n")
    p = subprocess.Popen([exe, "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL, preexec_fn=raise_fd_limit)
    for _ in range(100):
        try:
            socket.create_connection((LOOPBACK, port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    return Proxy("tinyproxy", port, None, p)


# ---------------------------------------------------------------------------
# Clients


def read_http_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        more = sock.recv(4096)
        if not more:
            raise ConnectionError("closed before the answer")
        data += more
    head, _, rest = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200") and not head.startswith(b"HTTP/1.0 200"):
        raise ConnectionError(head.decode(errors="replace"))
    return rest


def open_connect_tunnel(proxy_port, target_port):
    s = socket.create_connection((LOOPBACK, proxy_port))
    s.sendall(b"CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (LOOPBACK.encode(), target_port,
                                                                  LOOPBACK.encode(), target_port))
    rest = read_http_head(s)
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


def drain(sock, total, already):
    got = len(already)
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    start = time.perf_counter()
    sock.sendall(b"g")
    while got < total:
        n = sock.recv_into(view)
        if n == 0:
            break
        got += n
    elapsed = time.perf_counter() - start
    sock.close()
    if got < total:
        raise ConnectionError(f"short transfer: {got} of {total}")
    return total / elapsed


def throughput(kind, proxy, source_port, total):
    if kind == "direct":
        s = socket.create_connection((LOOPBACK, source_port))
        rest = b""
    elif kind == "connect":
        s, rest = open_connect_tunnel(proxy.http_port, source_port)
    else:
        s, rest = open_socks_tunnel(proxy.socks_port, source_port)
    return drain(s, total, rest)


def tunnel_worker(proxy_port, target_port, seconds, result_queue):
    count = errors = 0
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline:
        try:
            s, rest = open_connect_tunnel(proxy_port, target_port)
            s.sendall(b"x")
            if not rest:
                s.recv(1)
            s.close()
            count += 1
        except OSError:
            errors += 1
    result_queue.put((count, errors))


def tunnels_per_second(proxy, target_port, seconds, workers):
    q = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=tunnel_worker, args=(proxy.http_port, target_port, seconds, q))
             for _ in range(workers)]
    for p in procs:
        p.start()
    results = [q.get() for _ in procs]
    for p in procs:
        p.join()
    return sum(r[0] for r in results) / seconds, sum(r[1] for r in results)


def wrk_requests_per_second(proxy, origin_port, seconds, workdir):
    wrk = shutil.which("wrk")
    if wrk is None:
        return None
    script = os.path.join(workdir, "absolute.lua")
    with open(script, "w") as f:
        f.write(f'wrk.path = "http://{LOOPBACK}:{origin_port}/"\n'
                f'wrk.headers["Host"] = "{LOOPBACK}:{origin_port}"\n')
    out = subprocess.run([wrk, "-t4", "-c64", f"-d{seconds}s", "-s", script, f"http://{LOOPBACK}:{proxy.http_port}"],
                         capture_output=True, text=True).stdout
    rps = errors = None
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            rps = float(line.split()[1])
        if "Non-2xx" in line or "Socket errors" in line:
            errors = line.strip()
    return rps, errors


def concurrent_tunnels(proxy, echo_port, count):
    socks_ = []
    errors = 0
    for _ in range(count):
        try:
            s, _ = open_connect_tunnel(proxy.http_port, echo_port)
            socks_.append(s)
        except OSError:
            errors += 1
    # Every tunnel still carries data.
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
    rss = proxy.rss_kib()
    for s in socks_:
        s.close()
    return len(socks_), errors, rss


# ---------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--bytes", type=int, default=1 << 30)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--tunnels", type=int, default=1000)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--io-buffer", type=int, default=CHUNK)
    args = ap.parse_args()
    set_io_buffer(args.io_buffer)
    raise_fd_limit()

    workdir = tempfile.mkdtemp(prefix="proxy-bench-")
    source_port = source_server(args.bytes)
    q = multiprocessing.Queue()
    echo = multiprocessing.Process(target=echo_server_process, args=(q,), daemon=True)
    echo.start()
    echo_port = q.get()
    http_sock = listen()
    origin_port = http_sock.getsockname()[1]
    origins = [multiprocessing.Process(target=http_server_process, args=(http_sock,), daemon=True) for _ in range(4)]
    for o in origins:
        o.start()

    proxies = [start_sandbox_proxy(args.binary)]
    tiny = start_tinyproxy(workdir)
    if tiny:
        proxies.append(tiny)
    else:
        print("tinyproxy not installed: no reference figures")

    gb = args.bytes / 1e9
    direct = throughput("direct", None, source_port, args.bytes)
    print(f"direct connection           : {direct / 1e6:9.1f} MB/s ({gb:.2f} GB, {CHUNK}-byte writes and reads)")
    try:
        for proxy in proxies:
            print(f"== {proxy.name}")
            rate = throughput("connect", proxy, source_port, args.bytes)
            print(f"  CONNECT tunnel throughput : {rate / 1e6:9.1f} MB/s ({100 * rate / direct:.0f}% of direct)")
            if proxy.socks_port:
                rate = throughput("socks", proxy, source_port, args.bytes)
                print(f"  SOCKS5 throughput         : {rate / 1e6:9.1f} MB/s ({100 * rate / direct:.0f}% of direct)")
            tps, terr = tunnels_per_second(proxy, echo_port, args.seconds, args.workers)
            print(f"  new tunnels per second    : {tps:9.0f} ({args.workers} clients, {terr} errors)")
            wrk = wrk_requests_per_second(proxy, origin_port, args.seconds, workdir)
            if wrk is None:
                print("  forwarded requests/s      : wrk not installed")
            else:
                rps, errs = wrk
                print(f"  forwarded requests/s      : {rps if rps is not None else float('nan'):9.0f}"
                      f" (wrk -t4 -c64{', ' + errs if errs else ''})")
            before = proxy.rss_kib()
            opened, errors, rss = concurrent_tunnels(proxy, echo_port, args.tunnels)
            print(f"  concurrent tunnels        : {opened} open, {errors} errors; RSS {before / 1024:.1f} MiB idle,"
                  f" {rss / 1024:.1f} MiB with the tunnels open")
    finally:
        for proxy in proxies:
            proxy.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
