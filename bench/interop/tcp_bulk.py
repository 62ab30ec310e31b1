#!/usr/bin/env python3
"""Bulk TCP for run.sh (standard library only).

  tcp_bulk.py server HOST        sink on HOST:5201 (reads, discards), source on HOST:5202
  tcp_bulk.py client HOST PORT CONNS SECONDS
                                 PORT 5201: sends for SECONDS on CONNS connections;
                                 PORT 5202: receives. Prints bytes moved, MB/s and its
                                 own CPU use in percent of one core.
"""
import socket
import sys
import threading
import os
import time

CHUNK = 1 << 17


def server(host):
    def sink(c):
        buf = bytearray(CHUNK)
        while c.recv_into(buf):
            pass
        c.close()

    def source(c):
        data = b"x" * CHUNK
        try:
            while True:
                c.sendall(data)
        except OSError:
            pass
        c.close()

    def accept(port, fn):
        l = socket.socket()
        l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        l.bind((host, port))
        l.listen(64)
        while True:
            c, _ = l.accept()
            threading.Thread(target=fn, args=(c,), daemon=True).start()

    threading.Thread(target=accept, args=(5201, sink), daemon=True).start()
    threading.Thread(target=accept, args=(5202, source), daemon=True).start()
    print("ready", flush=True)
    while True:
        time.sleep(3600)


def client(host, port, conns, seconds):
    moved = [0] * conns
    socks = [socket.create_connection((host, port), timeout=30) for _ in range(conns)]
    end = time.monotonic() + seconds

    def send(i):
        data = b"x" * CHUNK
        s = socks[i]
        while time.monotonic() < end:
            s.sendall(data)
            moved[i] += len(data)
        s.close()

    def recv(i):
        buf = bytearray(CHUNK)
        s = socks[i]
        while time.monotonic() < end:
            n = s.recv_into(buf)
            if not n:
                break
            moved[i] += n
        s.close()

    start = time.monotonic()
    ts = [threading.Thread(target=send if port == 5201 else recv, args=(i,)) for i in range(conns)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    took = time.monotonic() - start
    total = sum(moved)
    cpu = os.times()
    print("%d %.1f %.0f" % (total, total / took / 1e6, (cpu.user + cpu.system) / took * 100))


if __name__ == "__main__":
    a = sys.argv[1:]
    if a[0] == "server":
        server(a[1])
    else:
        client(a[1], int(a[2]), int(a[3]), float(a[4]))
