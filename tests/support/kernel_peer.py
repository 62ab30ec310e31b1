#!/usr/bin/env python3
"""The kernel's side of interop tests, run inside a network namespace (standard library only).

  kernel_peer.py tcp HOST PORT SEND EXPECT   sends SEND bytes of pattern A while reading; the
                                             answer must be EXPECT bytes of pattern B
  kernel_peer.py echo-tcp HOST PORT N        sends N bytes of pattern A, half-closes, and
                                             expects the same N bytes back (an echo service)
  kernel_peer.py half-close HOST PORT TEXT   sends TEXT, half-closes, prints the whole answer
  kernel_peer.py udp-ask HOST PORT TEXT [SRCPORT]
                                             sends TEXT (again every 300 ms, up to 10 times)
                                             and prints the first answer
  kernel_peer.py udp-echo PORT               prints "ready", answers one datagram with
                                             "re:" + its text, prints "from IP:PORT TEXT"
Exit status 0 on success; 1 with a line on standard error otherwise. Every wait is bounded.
"""
import socket
import sys
import threading

TIMEOUT = 60


def pattern(n, period, mul, add):
    base = bytes(((k * mul + add) % 256) for k in range(period))
    return (base * (n // period + 1))[:n]


def pattern_a(n):
    return pattern(n, 251, 31, 7)


def pattern_b(n):
    return pattern(n, 241, 17, 3)


def recv_all(s):
    chunks = []
    while True:
        b = s.recv(1 << 16)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def tcp(host, port, send, expect):
    s = socket.create_connection((host, port), timeout=TIMEOUT)
    failure = []

    def writer():
        try:
            s.sendall(pattern_a(send))
            s.shutdown(socket.SHUT_WR)
        except OSError as e:
            failure.append("send: %s" % e)

    t = threading.Thread(target=writer)
    t.start()
    got = recv_all(s)
    t.join(TIMEOUT)
    s.close()
    if failure:
        sys.exit(failure[0])
    if got != pattern_b(expect):
        first = next((i for i in range(min(len(got), expect)) if got[i] != pattern_b(expect)[i]), None)
        sys.exit("received %d bytes, want %d; first difference at %s" % (len(got), expect, first))
    print("ok %d %d" % (send, len(got)))


def echo_tcp(host, port, n):
    s = socket.create_connection((host, port), timeout=TIMEOUT)
    data = pattern_a(n)
    t = threading.Thread(target=lambda: (s.sendall(data), s.shutdown(socket.SHUT_WR)))
    t.start()
    got = recv_all(s)
    t.join(TIMEOUT)
    s.close()
    if got != data:
        sys.exit("echo: received %d bytes, want %d identical ones" % (len(got), n))
    print("ok %d" % n)


def half_close(host, port, text):
    s = socket.create_connection((host, port), timeout=TIMEOUT)
    s.sendall(text.encode())
    s.shutdown(socket.SHUT_WR)
    sys.stdout.write(recv_all(s).decode(errors="replace"))
    s.close()


def udp_ask(host, port, text, src_port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", src_port))
    s.settimeout(0.3)
    for _ in range(10):
        s.sendto(text.encode(), (host, port))
        try:
            b, _ = s.recvfrom(65535)
            print(b.decode(errors="replace"))
            return
        except socket.timeout:
            continue
    sys.exit("udp: no answer from %s:%d" % (host, port))


def udp_echo(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    s.settimeout(15)
    print("ready", flush=True)
    try:
        b, peer = s.recvfrom(65535)
    except socket.timeout:
        sys.exit("udp-echo: nothing arrived")
    s.sendto(b"re:" + b, peer)
    print("from %s:%d %s" % (peer[0], peer[1], b.decode(errors="replace")), flush=True)


def main():
    a = sys.argv[1:]
    if a[0] == "tcp":
        tcp(a[1], int(a[2]), int(a[3]), int(a[4]))
    elif a[0] == "echo-tcp":
        echo_tcp(a[1], int(a[2]), int(a[3]))
    elif a[0] == "half-close":
        half_close(a[1], int(a[2]), a[3])
    elif a[0] == "udp-ask":
        udp_ask(a[1], int(a[2]), a[3], int(a[4]) if len(a) > 4 else 0)
    elif a[0] == "udp-echo":
        udp_echo(int(a[1]))
    else:
        sys.exit("unknown mode " + a[0])


if __name__ == "__main__":
    try:
        main()
    except OSError as e:
        sys.exit("%s: %s" % (sys.argv[1], e))
