#!/usr/bin/env python3
"""Turns bench/e2e/run.sh's raw figures (OUT/results.tsv) into the Markdown report (stdout) and
the data files for plot.gp (OUT/throughput.dat, OUT/latency.dat).

  report.py OUT SECONDS LOAD_BEFORE LOAD_AFTER CORES RELAY_SELFTEST RELAY_STATS_FILE
            [HOST_CPUS EDGE_WIREGUARD_GO HOST_WIREGUARD_GO]

HOST_CPUS says what the agent and (b)'s host side ran on ("CPUs 0-5 (6 of 12 cores)" or
"all 12 cores, not pinned"); the last two name the edge's and (b)'s wireguard-go with their versions.
"""
import os
import sys

out, secs, load0, load1, cores, relay_check, relay_stats = sys.argv[1:8]
defaults = [f"all {cores} cores, not pinned", "wireguard-go, version not given", "wireguard-go, version not given"]
host_cpus, wg_edge, wg_host = [sys.argv[8 + i] if len(sys.argv) > 8 + i else d for i, d in enumerate(defaults)]

R = {}  # R[case][test] = (fields, cpu)
with open(os.path.join(out, "results.tsv")) as f:
    for line in f:
        parts = line.rstrip("\n").split("\t")
        if len(parts) != 4:
            continue
        case, test, fields, cpu = parts
        R.setdefault(case, {})[test] = (fields.split(), cpu.split())

CASES = ["c", "a", "b", "a20", "b20"]


def fields(case, test):
    return R.get(case, {}).get(test, ([], []))[0]


def cpu(case, test, which):
    """which: 0 edge, 1 host side, 2 relay CPU; 3 edge, 4 host buffer drops; 5 edge, 6 host
    time waiting for a CPU; 7 drops at the edge's tunnel interface."""
    c = R.get(case, {}).get(test, ([], []))[1]
    try:
        return float(c[which])
    except (IndexError, ValueError):
        return None


def num(case, test, i):
    f = fields(case, test)
    try:
        return float(f[i])
    except (IndexError, ValueError):
        return None


def fmt(v, digits=0):
    if v is None:
        return "–"
    return f"{v:,.{digits}f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "–"
    return f"{a / b:.2f}"


BULK = [("up1", "bulk edge → host, 1 connection"), ("up8", "bulk edge → host, 8 connections"),
        ("down1", "bulk host → edge, 1 connection"), ("down8", "bulk host → edge, 8 connections")]
RATE = [("rate1", "short connections, 1 at a time"), ("rate8", "short connections, 8 at a time")]
CHURN = [("churn", "connection churn: service closes first, 2,000 source ports reused, 8 at a time")]
UDP = [("udp64", "UDP 64-byte datagrams, sent flat out: delivered"),
       ("udpok64", "UDP 64-byte datagrams, highest rate tried with < 1 % loss"),
       ("udp1200", "UDP 1200-byte datagrams, sent flat out: delivered"),
       ("udpok1200", "UDP 1200-byte datagrams, highest rate tried with < 1 % loss")]


def value(case, test):
    """The headline number of a test: Mbit/s, connections/s or datagrams/s."""
    if test in dict(BULK):
        return num(case, test, 3)
    if test in dict(RATE) or test in dict(CHURN):
        return num(case, test, 2)
    if test in dict(UDP):
        return num(case, test, 3)
    return None


def mem_per_conn(case):
    f = fields(case, "mem")
    if len(f) < 6:
        return None, None
    held = float(f[1])
    if held <= 0:
        return None, None
    return (float(f[4]) - float(f[2])) / held, (float(f[5]) - float(f[3])) / held


lines = []
w = lines.append
w("## End-to-end: the agent against two wireguard-go + socat")
w("")
w(f"`bench/e2e/run.sh` with {secs} s per transfer; load average {load0} at the start and {load1} at the "
  f"end ({cores} cores, shared with other work). (a) harbrix-agent behind a wireguard-go edge; (b) two "
  "wireguard-go with the kernel's stacks and socat; (c) the same client straight at the services on "
  "loopback. \"veth\": edge and host namespaces joined by a veth pair; \"20 ms\": the same through "
  "the impairment relay (10 ms each way, 0.1 % loss).")
w("")
w(f"- cores: {cores} on the machine; the agent (a) and the host's wireguard-go and socat (b): {host_cpus}")
w(f"- the edge's wireguard-go: {wg_edge}")
w(f"- (b)'s host wireguard-go: {wg_host}")
w("")
w("| test | unit | (c) direct | (a) veth | (b) veth | (a)/(b) | (a)/(c) | (a) 20 ms | (b) 20 ms | (a)/(b) 20 ms |")
w("|---|---|---|---|---|---|---|---|---|---|")
for test, label in BULK + RATE + CHURN + UDP:
    unit = "Mbit/s" if test in dict(BULK) else ("conn/s" if test in dict(RATE) or test in dict(CHURN) else "datagrams/s")
    v = {c: value(c, test) for c in CASES}
    cells = [fmt(v[c]) for c in ("c", "a", "b")]
    w(f"| {label} | {unit} | {cells[0]} | {cells[1]} | {cells[2]} | {ratio(v['a'], v['b'])} | "
      f"{ratio(v['a'], v['c'])} | {fmt(v['a20'])} | {fmt(v['b20'])} | {ratio(v['a20'], v['b20'])} |")
    if test in dict(RATE):
        lat = {c: (num(c, test, 3), num(c, test, 4)) for c in CASES}
        cell = {c: "–" if lat[c][0] is None else f"{lat[c][0]:.2f} / {lat[c][1]:.2f}" for c in CASES}
        w(f"| … latency p50 / p99 | ms | {cell['c']} | {cell['a']} | {cell['b']} | {ratio(lat['a'][0], lat['b'][0])} | "
          f"{ratio(lat['a'][0], lat['c'][0])} | {cell['a20']} | {cell['b20']} | {ratio(lat['a20'][0], lat['b20'][0])} |")
    if test in dict(CHURN):
        bad = {c: (num(c, test, 6), num(c, test, 7)) for c in CASES}
        cell = {c: "–" if bad[c][0] is None else f"{bad[c][0]:.0f} / {fmt(bad[c][1])}" for c in CASES}
        w(f"| … failed / over 1 s (stalls) | | {cell['c']} | {cell['a']} | {cell['b']} | | | {cell['a20']} | {cell['b20']} | |")
    if test in dict(UDP):
        loss = {c: num(c, test, 4) for c in CASES}
        mbit = {c: num(c, test, 5) for c in CASES}
        cell = {c: "–" if loss[c] is None else f"{fmt(mbit[c])} Mbit/s, {loss[c]:.1f} % lost" for c in CASES}
        for c in CASES:  # a paced trial whose client could not keep to its schedule
            sent, target = num(c, test, 2), num(c, test, 6)
            if sent and target and sent < 0.9 * target:
                cell[c] += f" (client behind: {fmt(sent)} of {fmt(target)}/s sent)"
        w(f"| … Mbit/s, loss of what was sent | | {cell['c']} | {cell['a']} | {cell['b']} | | | {cell['a20']} | "
          f"{cell['b20']} | |")
ma, mb = mem_per_conn("a"), mem_per_conn("b")
w(f"| memory per idle relayed TCP connection (1,000 held), RSS | KiB | | {fmt(ma[0], 1)} | {fmt(mb[0], 1)} | "
  f"{ratio(ma[0], mb[0])} | | | | |")
w(f"| … the same as PSS (shared pages split among socat's processes) | KiB | | {fmt(ma[1], 1)} | {fmt(mb[1], 1)} | "
  f"{ratio(ma[1], mb[1])} | | | | |")
w("")
w("Bulk: edge → host is the client writing into the sink (bytes counted by the sink); host → edge is the "
  "client reading the source. Short connections: connect, 100 bytes each way, close; latency is the "
  "whole exchange. UDP: one sender as fast as it can for the whole time, then paced 1-second trials "
  "from 90 % of what arrived, 40 % lower each, until under 1 % is lost (at most four); delivered is "
  "what the UDP sink counted. Memory: (a) the agent's process; (b) the host's wireguard-go and every socat process.")
w("")
w("CPU during each test (user + system, 100 % = one core):")
w("")
w("| test | (a) agent | (a) edge wg-go | (b) host wg-go + socat | (b) edge wg-go | (a) 20 ms agent | edge | relay "
  "| (b) 20 ms host | edge | relay |")
w("|---|---|---|---|---|---|---|---|---|---|---|")


def pc(v):
    return "–" if v is None else f"{v:.0f} %"


for test, label in BULK + RATE + UDP:
    w(f"| {label} | {pc(cpu('a', test, 1))} | {pc(cpu('a', test, 0))} | {pc(cpu('b', test, 1))} | "
      f"{pc(cpu('b', test, 0))} | {pc(cpu('a20', test, 1))} | {pc(cpu('a20', test, 0))} | {pc(cpu('a20', test, 2))} | "
      f"{pc(cpu('b20', test, 1))} | {pc(cpu('b20', test, 0))} | {pc(cpu('b20', test, 2))} |")
w("")
w("Time runnable but waiting for a CPU during each test (all threads, 100 % = one thread all the "
  "time; high figures mean the machine, not the program, set the pace), edge wireguard-go / host side:")
w("")
w("| test | (a) veth | (b) veth | (a) 20 ms | (b) 20 ms |")
w("|---|---|---|---|---|")


def waits(case, test):
    e, h = cpu(case, test, 5), cpu(case, test, 6)
    return "–" if e is None or h is None else f"{e:.0f} % / {h:.0f} %"


for test, label in BULK + RATE + UDP:
    w(f"| {label} | {waits('a', test)} | {waits('b', test)} | {waits('a20', test)} | {waits('b20', test)} |")
w("")
w("Packets dropped during each test: by the kernel for a full UDP socket receive buffer in the edge "
  "namespace / in the host namespace (the WireGuard sockets; in the UDP tests the host's figure "
  "includes the UDP sink's own drops) / at the edge's tunnel interface, whose queue overflows when "
  "the edge's wireguard-go does not read it in time:")
w("")
w("| test | (a) veth | (b) veth | (a) 20 ms | (b) 20 ms |")
w("|---|---|---|---|---|")


def drops(case, test):
    e, h, t = cpu(case, test, 3), cpu(case, test, 4), cpu(case, test, 7)
    if e is None or h is None:
        return "–"
    return f"{e:,.0f} / {h:,.0f} / " + ("–" if t is None else f"{t:,.0f}")


for test, label in BULK + RATE + UDP:
    w(f"| {label} | {drops('a', test)} | {drops('b', test)} | {drops('a20', test)} | {drops('b20', test)} |")
w("")
w(f"Impairment relay self-check: {relay_check}")
if os.path.exists(relay_stats):
    with open(relay_stats) as f:
        for line in f:
            case, _, text = line.rstrip("\n").split("\t", 2)
            w(f"Relay during ({case[0]}) 20 ms: {text}")
w("")

# Targets
w("### Targets")
w("")


def verdict(ok):
    return "met" if ok else "NOT met"


for net, a, b in (("veth", "a", "b"), ("20 ms", "a20", "b20")):
    rows = []
    for test, label in BULK + RATE:
        va, vb = value(a, test), value(b, test)
        if va is None or vb is None or vb == 0:
            rows.append(f"{test} –")
            continue
        rows.append(f"{test} {va / vb:.2f} ({verdict(va / vb >= 1.0)})")
    w(f"- (a)/(b) ≥ 1.0 for bulk throughput and connection rate, {net}: " + "; ".join(rows) + ".")
for net, a, b in (("veth", "a", "b"), ("20 ms", "a20", "b20")):
    rows = []
    for test, _ in BULK + RATE:
        ca, cb = cpu(a, test, 1), cpu(b, test, 1)
        va, vb = value(a, test), value(b, test)
        if None in (ca, cb, va, vb) or not va or not vb:
            continue
        # CPU for the same amount of work: per Gbit/s for bulk, per 1,000 connections/s for rates.
        scale = 1000.0
        pa, pb = ca / va * scale, cb / vb * scale
        rows.append(f"{test} {ca:.0f} % vs {cb:.0f} %, per unit of work {pa:.0f} vs {pb:.0f} ({verdict(pa < pb)})")
    w(f"- less CPU in the agent than in the host's wireguard-go + socat, {net} (per unit = per Gbit/s or per "
      f"1,000 conn/s): " + "; ".join(rows) + ".")
if ma[0] is not None:
    w(f"- memory per idle relayed connection ≤ 64 KiB: {ma[0]:.1f} KiB ({verdict(ma[0] <= 64)}).")
print("\n".join(lines))

# Plot data.
names = {"c": "direct", "a": "agent", "b": "wg-go+socat", "a20": "agent 20ms", "b20": "wg-go+socat 20ms"}
with open(os.path.join(out, "throughput.dat"), "w") as f:
    f.write("test " + " ".join(f'"{names[c]}"' for c in CASES) + "\n")
    for test, _ in BULK:
        f.write(test + " " + " ".join(str(value(c, test) or "NaN") for c in CASES) + "\n")
with open(os.path.join(out, "latency.dat"), "w") as f:
    f.write("test " + " ".join(f'"{names[c]}"' for c in CASES) + "\n")
    for test, label in RATE:
        n = test[-1]
        for i, p in ((3, "p50"), (4, "p99")):
            f.write(f'"{p},{n}-at-a-time" ' + " ".join(str(num(c, test, i) or "NaN") for c in CASES) + "\n")
with open(os.path.join(out, "rate.dat"), "w") as f:
    f.write("test " + " ".join(f'"{names[c]}"' for c in CASES) + "\n")
    for test, _ in RATE:
        f.write(f'"{test[-1]}-at-a-time" ' + " ".join(str(value(c, test) or "NaN") for c in CASES) + "\n")
