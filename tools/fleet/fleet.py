#!/usr/bin/env python3
"""Helpers of scripts/fleet: sampling while the fleet runs, and the report with its checks.

  fleet.py sample RUN          every second, the namespace's TCP connection attempts (until killed)
  fleet.py snapshot RUN PHASE  the agents' CPU time, memory (PSS) and liveness, and the server's
                               counters, at the end of a phase
  fleet.py back RUN SINCE_MS   how many nodes had a successful exchange since SINCE_MS
  fleet.py report RUN          the table per phase and the checks; exit status 1 when one fails

What the run folder holds (written by scripts/fleet):
  fleet.env            N=..., and the phase lengths
  phases               "name start_ms end_ms" per phase, in order
  agents.pids          one agent PID per line
  recovery_ms          when the restarted server listened again
  server/requests.log  the server's request log: "ms method code uuid retry_until_ms early"
  server/load-*.json   the server's load record (GET /admin/load) at the end of each phase
  snmp                 "ms active_opens attempt_fails" per second (/proc/net/snmp of the namespace)
  snap/PHASE.json      written by snapshot
"""
import json
import math
import os
import re
import sys
import time

# The checks' limits.
SPREAD_WINDOW_S = 120  # the synchronised start is judged over its first 2 minutes
SPREAD_MAX_RATIO = 3.0  # busiest second / mean over that window
FIXED_CADENCE_S = 10  # a fixed cadence sends one request per node every 10 s
FAILING_MAX_SHARE = 0.5  # a failing server gets at most half of that
CONSTANTS_H = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "config", "constants.h")


def agent_constant(name):
    """A number from the agent's constants (src/config/constants.h): its initialiser, pauses in ms."""
    with open(CONSTANTS_H) as f:
        m = re.search(r"\b" + name + r"\s*(?:\{([0-9.]+)\}|=\s*([0-9.]+)\s*;)", f.read())
    if not m:
        raise SystemExit(f"fleet: no {name} in {CONSTANTS_H}")
    return float(m.group(1) or m.group(2))


# How long a node may stay away after the server recovers, by the agent's design rather than a
# round figure. Its last failed exchange before the recovery may draw a wait of up to the backoff
# cap (full jitter: any share of it), so its next request may come as late as the cap after the
# recovery. On top come two cycles at their longest pause: the one in which the wait ends, whose
# work and exchange go first, and one more for an exchange that a loaded machine or the restarted
# server, taking every node's handshake at once, holds up. Good runs with a 5-minute cap took
# 268 to 292 s: a limit of the cap alone was one slow machine away from failing.
BACK_WITHIN_S = (agent_constant("backoff_cap")
                 + 2 * agent_constant("cycle_pause") * (1 + agent_constant("pause_jitter"))) / 1000


def now_ms():
    return int(time.time() * 1000)


def read_env(run):
    env = {}
    with open(os.path.join(run, "fleet.env")) as f:
        for line in f:
            if "=" in line:
                k, v = line.strip().split("=", 1)
                env[k] = v
    return env


def read_pids(run):
    with open(os.path.join(run, "agents.pids")) as f:
        return [int(x) for x in f.read().split()]


def tcp_counters():
    with open("/proc/net/snmp") as f:
        lines = [l.split() for l in f if l.startswith("Tcp:")]
    fields = dict(zip(lines[0][1:], lines[1][1:]))
    return int(fields["ActiveOpens"]), int(fields["AttemptFails"])


def sample(run):
    out = open(os.path.join(run, "snmp"), "a", buffering=1)
    next_t = math.floor(time.time()) + 1
    while True:
        time.sleep(max(0.0, next_t - time.time()))
        opens, fails = tcp_counters()
        out.write(f"{now_ms()} {opens} {fails}\n")
        next_t += 1


def proc_cpu(pid):
    """utime+stime and cutime+cstime in clock ticks; None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    # Fields after the command: state is [0], utime is field 14 of the whole line, so [11].
    return int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])


def proc_pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def snapshot(run, phase):
    pids = read_pids(run)
    cpu = child = pss = alive = 0
    for pid in pids:
        c = proc_cpu(pid)
        p = proc_pss_kb(pid)
        if c is None or p is None:
            continue
        alive += 1
        cpu += c[0]
        child += c[1]
        pss += p
    snap = {"ms": now_ms(), "agents": len(pids), "alive": alive, "cpu_ticks": cpu, "child_ticks": child,
            "pss_kb": pss, "clk_tck": os.sysconf("SC_CLK_TCK")}
    os.makedirs(os.path.join(run, "snap"), exist_ok=True)
    with open(os.path.join(run, "snap", phase + ".json"), "w") as f:
        json.dump(snap, f)


def read_requests(run):
    """[(ms, method, code, uuid, retry_until_ms, early)] in arrival order."""
    reqs = []
    path = os.path.join(run, "server", "requests.log")
    if not os.path.exists(path):
        return reqs
    with open(path) as f:
        for line in f:
            p = line.split()
            if len(p) == 6:
                reqs.append((int(p[0]), p[1], int(p[2]), p[3], int(p[4]), int(p[5])))
    reqs.sort(key=lambda r: r[0])
    return reqs


def back(run, since_ms):
    nodes = {r[3] for r in read_requests(run) if r[0] >= since_ms and 200 <= r[2] < 300}
    print(len(nodes))


def agent_starts(run):
    """Unix ms of every agent's first log line ("time=<RFC 3339>")."""
    from datetime import datetime
    starts = []
    nodes = os.path.join(run, "nodes")
    for name in os.listdir(nodes) if os.path.isdir(nodes) else []:
        try:
            with open(os.path.join(nodes, name, "agent.log")) as f:
                first = f.readline()
        except OSError:
            continue
        if first.startswith("time="):
            try:
                starts.append(int(datetime.fromisoformat(first.split()[0][5:]).timestamp() * 1000))
            except ValueError:
                pass
    return starts


def read_phases(run):
    phases = []
    with open(os.path.join(run, "phases")) as f:
        for line in f:
            name, start, end = line.split()
            phases.append((name, int(start), int(end)))
    return phases


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def per_second(times_ms, start_ms, end_ms):
    """Counts per whole second from start_ms; the last, partial second is left out unless it is
    the only one."""
    secs = max(1, (end_ms - start_ms) // 1000)
    counts = [0] * secs
    for t in times_ms:
        i = (t - start_ms) // 1000
        if 0 <= i < secs:
            counts[i] += 1
    return counts


def fmt(x, digits=1):
    if x is None:
        return "-"
    if isinstance(x, int):
        return str(x)
    return f"{x:.{digits}f}"


def report(run):
    env = read_env(run)
    n = int(env["N"])
    phases = read_phases(run)
    reqs = read_requests(run)
    times_by_phase = {}
    snmp = []
    if os.path.exists(os.path.join(run, "snmp")):
        with open(os.path.join(run, "snmp")) as f:
            snmp = [tuple(int(x) for x in l.split()) for l in f if len(l.split()) == 3]
    recovery_ms = int(open(os.path.join(run, "recovery_ms")).read()) if os.path.exists(
        os.path.join(run, "recovery_ms")) else None
    down = next((p for p in phases if p[0] == "down"), None)

    # Gaps between two requests of one node, each counted in the phase where it ends; a gap
    # across the server's absence is the time to be back, not a wait.
    last_by_node = {}
    longest = {p[0]: 0 for p in phases}

    def phase_of(t):
        for name, s, e in phases:
            if s <= t < e:
                return name
        return None

    for t, method, code, uuid, until, early in reqs:
        ph = phase_of(t)
        if ph is not None:
            times_by_phase.setdefault(ph, []).append(t)
        prev = last_by_node.get(uuid)
        last_by_node[uuid] = t
        if prev is None or ph is None:
            continue
        if down is not None and prev < down[2] and t >= down[1]:
            continue
        longest[ph] = max(longest[ph], t - prev)

    rows = []
    first_snap = read_json(os.path.join(run, "snap", "start.json"))
    prev_snap = first_snap
    prev_load = {"handshakes": 0, "connections": 0}
    for name, start, end in phases:
        dur = (end - start) / 1000.0
        row = {"phase": name, "seconds": dur}
        if name == "down":
            # Nothing reaches a stopped server: count the connection attempts instead.
            pts = [s for s in snmp if start - 1000 <= s[0] < end + 1000]
            attempts = []
            for a, b in zip(pts, pts[1:]):
                if start <= b[0] < end + 500:
                    attempts.append(b[1] - a[1])
            total = sum(attempts)
            row["what"] = "connection attempts"
            row["total"] = total
            row["mean"] = total / dur if dur else 0
            row["busiest"] = max(attempts) if attempts else 0
        else:
            ts = times_by_phase.get(name, [])
            counts = per_second(ts, start, end)
            row["what"] = "requests"
            row["total"] = len(ts)
            row["mean"] = len(ts) / dur if dur else 0
            row["busiest"] = max(counts) if counts else 0
        row["per_node"] = row["total"] / n
        row["ratio"] = row["busiest"] / row["mean"] if row["mean"] else None
        row["longest_wait"] = longest.get(name, 0) / 1000.0 if name != "down" else None
        snap = read_json(os.path.join(run, "snap", name + ".json"))
        if snap:
            row["pss_mib"] = snap["pss_kb"] / 1024.0
            row["pss_node_kib"] = snap["pss_kb"] / max(1, snap["alive"])
            row["alive"] = snap["alive"]
            if prev_snap:
                ticks = snap["cpu_ticks"] - prev_snap["cpu_ticks"]
                span = (snap["ms"] - prev_snap["ms"]) / 1000.0
                row["cpu_node_hour"] = ticks / snap["clk_tck"] / n / span * 3600 if span > 0 else None
            prev_snap = snap
        load = read_json(os.path.join(run, "server", f"load-{name}.json"))
        if name == "down":
            row["handshakes"] = 0
            prev_load = {"handshakes": 0, "connections": 0}  # the restarted server counts from zero
        elif load:
            row["handshakes"] = load["handshakes"] - prev_load["handshakes"]
            row["connections"] = load["connections"] - prev_load["connections"]
            prev_load = load
        rows.append(row)

    # Time for the whole fleet to be back: every node's first successful exchange after recovery.
    back_s = None
    back_nodes = 0
    if recovery_ms is not None:
        first_ok = {}
        for t, method, code, uuid, until, early in reqs:
            if t >= recovery_ms and 200 <= code < 300 and uuid not in first_ok:
                first_ok[uuid] = t
        back_nodes = len(first_ok)
        if back_nodes >= n:
            back_s = (max(first_ok.values()) - recovery_ms) / 1000.0
        times = sorted((t - recovery_ms) / 1000.0 for t in first_ok.values())
        median_back = times[len(times) // 2] if times else None

    print()
    print(f"fleet of {n} agents; phases (s): " + ", ".join(f"{r['phase']} {r['seconds']:.0f}" for r in rows))
    hdr = ["phase", "req/s mean", "busiest s", "busiest/mean", "req/node", "longest wait s", "PSS MiB",
           "PSS/node KiB", "TLS handshakes", "CPU s/node/h"]
    table = []
    for r in rows:
        table.append([r["phase"] + (" *" if r["phase"] == "down" else ""), fmt(r["mean"]), fmt(r["busiest"]),
                      fmt(r["ratio"], 2), fmt(r["per_node"], 2), fmt(r["longest_wait"]), fmt(r.get("pss_mib")),
                      fmt(r.get("pss_node_kib"), 0), fmt(r.get("handshakes")), fmt(r.get("cpu_node_hour"), 2)])
    widths = [max(len(h), *(len(t[i]) for t in table)) for i, h in enumerate(hdr)]
    print("  ".join(h.rjust(w) for h, w in zip(hdr, widths)))
    for t in table:
        print("  ".join(c.rjust(w) for c, w in zip(t, widths)))
    print("* down: the server is stopped; its figures are the agents' TCP connection attempts "
          "(refused), and the longest wait is counted in back.")
    if recovery_ms is not None:
        if back_s is not None:
            print(f"whole fleet back {back_s:.1f} s after recovery (median node {median_back:.1f} s)")
        else:
            print(f"only {back_nodes} of {n} nodes back after recovery")
    started = agent_starts(run)
    steady = next((p for p in phases if p[0] == "steady"), None)
    if started and steady:
        print(f"agents launched (their first log line) {(steady[1] - max(started)) / 1000:.1f} to "
              f"{(steady[1] - min(started)) / 1000:.1f} s before the release; first request "
              f"{((times_by_phase.get('steady') or [steady[1]])[0] - steady[1]) / 1000:.1f} s after it")
    last = read_json(os.path.join(run, "snap", rows[-1]["phase"] + ".json")) if rows else None
    if first_snap:
        alive = max(1, first_snap["alive"])
        print(f"start-up (before the release): {first_snap['cpu_ticks'] * 1000 / first_snap['clk_tck'] / alive:.0f} ms "
              f"of CPU per agent, {first_snap['child_ticks'] * 1000 / first_snap['clk_tck'] / alive:.0f} ms in the "
              f"programs it ran (wg, stand-ins); PSS {first_snap['pss_kb'] / alive:.0f} KiB per agent")
    if last and first_snap:
        child = (last["child_ticks"] - first_snap["child_ticks"]) / last["clk_tck"]
        print(f"programs the agents ran after the release used {child:.1f} s of CPU in all")
    retry_answers = sum(1 for r in reqs if r[4] != 0)
    early = [r for r in reqs if r[5]]
    print(f"Retry-After answers: {retry_answers}; requests before one ran out: {len(early)}")

    failures = []
    # 1. Spread: over the first 2 minutes from the moment the fleet runs (all agents released at
    #    the start of steady), the busiest whole second has at most 3 times the window's mean.
    if steady:
        w_end = min(steady[2], steady[1] + SPREAD_WINDOW_S * 1000)
        ts = [t for t in times_by_phase.get("steady", []) if t < w_end]
        counts = per_second(ts, steady[1], w_end)
        mean = len(ts) / ((w_end - steady[1]) / 1000.0)
        busiest = max(counts) if counts else 0
        ratio = busiest / mean if mean else float("inf")
        ok = ratio <= SPREAD_MAX_RATIO
        print(f"check start spread: busiest second {busiest} vs mean {mean:.1f}/s over the first "
              f"{(w_end - steady[1]) / 1000:.0f} s: {ratio:.2f} (at most {SPREAD_MAX_RATIO:g})"
              f" {'ok' if ok else 'FAILED'}")
        if not ok:
            failures.append(f"start spread: busiest second {ratio:.2f} times the mean (> {SPREAD_MAX_RATIO:g})")
    # 2. Retry-After: no node came back before the time its last answer named.
    ok = not early
    worst = max((r[4] - r[0] for r in early), default=0)
    print(f"check Retry-After: {len(early)} requests came early"
          + (f" (worst {worst / 1000:.1f} s early, {len({r[3] for r in early})} nodes)" if early else "")
          + f" {'ok' if ok else 'FAILED'}")
    if not ok:
        failures.append(f"Retry-After: {len(early)} requests before it ran out")
    # 3. Failing: at most half of what one request per node every 10 s would send in the phase.
    failing = next((r for r in rows if r["phase"] == "failing"), None)
    if failing:
        fixed = n * failing["seconds"] / FIXED_CADENCE_S
        limit = FAILING_MAX_SHARE * fixed
        ok = failing["total"] <= limit
        print(f"check failing server: {failing['total']} requests, a fixed {FIXED_CADENCE_S}-second cadence "
              f"sends {fixed:.0f}, limit {limit:.0f} {'ok' if ok else 'FAILED'}")
        if not ok:
            failures.append(f"failing server: {failing['total']} requests > {limit:.0f} "
                            f"(half of a fixed {FIXED_CADENCE_S}-second cadence)")
    # 4. Back: every node had a successful exchange within the backoff cap and two cycles of recovery.
    if recovery_ms is not None:
        ok = back_s is not None and back_s <= BACK_WITHIN_S
        print(f"check back after recovery: "
              + (f"{back_s:.1f} s" if back_s is not None else f"{back_nodes} of {n} nodes")
              + f" (within {BACK_WITHIN_S:.0f} s: the backoff cap and two cycles) {'ok' if ok else 'FAILED'}")
        if not ok:
            failures.append("back after recovery: " + (f"whole fleet after {back_s:.1f} s" if back_s is not None
                                                      else f"only {back_nodes} of {n} nodes")
                            + f" (> {BACK_WITHIN_S:.0f} s)")
    # 5. Every agent still runs at the end: a crash would make every other figure meaningless.
    if last:
        ok = last["alive"] == n
        print(f"check agents alive: {last['alive']} of {n} {'ok' if ok else 'FAILED'}")
        if not ok:
            failures.append(f"agents alive: {last['alive']} of {n}")
    if failures:
        print("fleet: FAILED checks:")
        for f in failures:
            print("  - " + f)
        return 1
    print("fleet: all checks passed")
    return 0


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, run = argv[1], argv[2]
    if cmd == "sample":
        sample(run)
    elif cmd == "snapshot":
        snapshot(run, argv[3])
    elif cmd == "back":
        back(run, int(argv[3]))
    elif cmd == "report":
        return report(run)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
