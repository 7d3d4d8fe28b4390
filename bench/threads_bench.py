#!/usr/bin/python3
"""How the Velmora program uses threads: per-phase times of one run on one thread and one on all threads.

    /usr/bin/python3 bench/threads_bench.py [--count 1000000] [--depth 10] [--busy | --host-busy]
                                            [--pinned 4] [--one-session] [--repeats 1]

It writes a torus of --count noisy points, runs the program with "--parallel 2" (the plain loop) and with its
default threading, alternately, and prints for each phase of the "--verbose" report, and for the update, system
and solve figures of every depth of the solver, the seconds of both runs and the speed-up; then the wall and
processor seconds of the whole runs, the processor time of the threaded run against the one-thread run, and the
peak memory. --busy starts one busy process per processor for the time of
the runs (a loaded machine, as beside a build or a second reconstruction) and stops them afterwards.
--pinned N runs both programs on the first N processors of this process (taskset -c) and, unless --quiet-others
is given, keeps every other processor of the host busy with two busy processes each: a process whose own
processors are free on a host that is not. --host-busy starts one busy process per processor of the whole host,
each bound to its processor, beside the pinned or unpinned runs. Each busy process runs in a session of its own,
as other users' work would; where the system groups processes by session for scheduling
(/proc/sys/kernel/sched_autogroup_enabled), a busy host then gives the whole program one session's share.
--one-session keeps them in this script's session with the program, so that the system shares each busy
processor between its threads and theirs. The figures
are the best of --repeats runs of each kind. The peak memory is also given per input point and per tree node.

Each phase line also gets its wall seconds to the millisecond (the report gives tenths) and the processor seconds
that the whole process spent on it, in both runs, with their ratios: the program's output is line-buffered
(stdbuf), every line is stamped as it arrives, and the process's processor time is read from /proc every few
milliseconds; a phase spans from the line before it to its own line. A phase whose threaded processor time exceeds
its one-thread time by far more than the machine's own slowdown under load (bench_host_scaling) is one whose
threads wait or spin.

--compare OTHER runs a second program (an earlier build, say) the same way, alternating with this one, and prints
the one-thread and default times and peak memory of both with their ratios.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# A verbose line "#   Got kernel density: 0.8 (s), ..." names a phase and its seconds; the iso-value's line has no "#".
PHASE = re.compile(r"^(?:#\s*|(?=Got average))(.+?):\s+([0-9.]+) \(s\)", re.M)
STEPS = re.compile(r"Corners / Vertices / Edges / Surface / Set Table: ([0-9.]+) / ([0-9.]+) / ([0-9.]+) / "
                   r"([0-9.]+) / ([0-9.]+) \(s\)")
# A solver line "Cycle[0] Depth[ 9/10]:\tUpdated constraints / Got system / Solved in:  0.2 /  1.2 /  3.4\t..." gives
# the seconds of one relaxed depth.
DEPTH = re.compile(r"Depth\[\s*(\d+)/\d+\]:\s+Updated constraints / Got system / Solved in:\s+([0-9.]+) /\s+([0-9.]+) /"
                   r"\s+([0-9.]+)")
TIMES = re.compile(r"Time \(Wall/CPU\): ([0-9.]+) / ([0-9.]+)")
MEMORY = re.compile(r"Peak Memory \(MB\): ([0-9]+)")
NODES = re.compile(r"All Nodes / Active Nodes / Ghost Nodes / Dirichlet Supported Nodes: ([0-9]+)")


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def processor_seconds(pid):
    """The user and system time of a running process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def run_stamped(command):
    """Runs the command; returns the time it started and its output, each line with the time it arrived and the
    process's processor seconds then. Raises CalledProcessError as subprocess.run(check=True) does."""
    with tempfile.TemporaryFile(mode="w+") as errors:
        start = time.monotonic()
        process = subprocess.Popen(["stdbuf", "-oL"] + command, stdout=subprocess.PIPE, stderr=errors, text=True)
        samples, done = [], threading.Event()

        def sample():
            while not done.is_set():
                seconds = processor_seconds(process.pid)
                if seconds is not None:
                    samples.append((time.monotonic(), seconds))
                time.sleep(0.005)

        sampler = threading.Thread(target=sample)
        sampler.start()
        lines = [(time.monotonic(), line) for line in process.stdout]
        process.wait()
        done.set()
        sampler.join()
        if process.returncode:
            errors.seek(0)
            raise subprocess.CalledProcessError(process.returncode, command, "".join(l for _, l in lines),
                                                errors.read())

    def cpu_at(moment):
        seconds = 0.0
        for stamp, value in samples:
            if stamp > moment:
                break
            seconds = value
        return seconds

    return start, [(line, stamp, cpu_at(stamp)) for stamp, line in lines]


def run(velmora, points, mesh, depth, extra):
    """`velmora` is the program's command: its path, after a taskset prefix for pinned runs."""
    start, lines = run_stamped(velmora + ["--in", points, "--out", mesh, "--depth", str(depth), "--verbose",
                                "--performance"] + extra)
    stdout = "".join(line for line, _, _ in lines)
    phases = {name.strip(): float(seconds) for name, seconds in PHASE.findall(stdout)}
    # The stamped wall and processor seconds of each phase: from the line before it (or the start) to its own.
    stamped, phaseCpu = {}, {}
    since, before = start, 0.0
    for line, stamp, cpu in lines:
        match = PHASE.match(line)
        if match:
            stamped[match.group(1).strip()] = stamp - since
            phaseCpu[match.group(1).strip()] = cpu - before
            since, before = stamp, cpu
    for depth, update, system, solve in DEPTH.findall(stdout):
        for name, seconds in zip(["update", "system", "solve"], [update, system, solve]):
            phases["  solver depth %s: %s" % (depth, name)] = float(seconds)
    steps = STEPS.search(stdout)
    if steps:
        for name, seconds in zip(["corners", "vertices", "edges", "surface", "set table"], steps.groups()):
            phases["  faces: " + name] = float(seconds)
    wall, cpu = (float(v) for v in TIMES.search(stdout).groups())
    nodes = NODES.search(stdout)
    return {"phases": phases, "stamped": stamped, "phaseCpu": phaseCpu, "wall": wall, "cpu": cpu,
            "peak": int(MEMORY.search(stdout).group(1)), "nodes": int(nodes.group(1)) if nodes else 0}


def best(runs):
    """Per figure, the smallest over the runs."""
    out = {"phases": {}, "stamped": {}, "phaseCpu": {}}
    for key in ("wall", "cpu", "peak", "nodes"):
        out[key] = min(r[key] for r in runs)
    for table in ("phases", "stamped", "phaseCpu"):
        for name in runs[0][table]:
            out[table][name] = min(r[table].get(name, float("inf")) for r in runs)
    return out


def start_busy(count, processors=None, one_session=False):
    """`count` busy processes, each in a process group of its own so that it can be stopped, and in a session of
    its own unless `one_session`; bound in turn to the given processors, if any."""
    code = "while True:\n    pass\n"
    busy = []
    for i in range(count):
        prefix = ["taskset", "-c", str(processors[i % len(processors)])] if processors else []
        group = {"process_group": 0} if one_session else {"start_new_session": True}
        busy.append(subprocess.Popen(prefix + [sys.executable, "-c", code], **group))
    return busy


def stop_busy(processes):
    for p in processes:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for p in processes:
        p.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--velmora", default=os.path.join(ROOT, "build", "release", "app", "Velmora"))
    parser.add_argument("--count", type=int, default=1000000)
    parser.add_argument("--depth", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--busy", action="store_true", help="one busy process per processor during the runs")
    parser.add_argument("--host-busy", action="store_true",
                        help="one busy process bound to each processor of the whole host during the runs")
    parser.add_argument("--pinned", type=int, default=0,
                        help="run on the first N processors; two busy processes on each of the host's others")
    parser.add_argument("--quiet-others", action="store_true", help="with --pinned: leave the other processors idle")
    parser.add_argument("--one-session", action="store_true",
                        help="busy processes in this script's session rather than one session each")
    parser.add_argument("--compare", help="a second program to run alternately with the first")
    args = parser.parse_args()

    own = sorted(os.sched_getaffinity(0))
    pinned = own[:args.pinned] if args.pinned else []
    others = [cpu for cpu in own if cpu not in pinned] if pinned else []
    processors = len(pinned) if pinned else len(own)
    print("processors the runs may use: %d (hardware threads: %d)" % (processors, os.cpu_count()))
    try:
        with open("/proc/sys/kernel/sched_autogroup_enabled") as f:
            print("scheduling groups processes by session: %s" % ("yes" if f.read().strip() == "1" else "no"))
    except OSError:
        print("scheduling groups processes by session: unknown")
    case = ""
    if args.busy:
        case += ", %d busy processes beside it" % processors
    if args.host_busy:
        case += ", one busy process bound to each of the host's %d processors" % len(own)
    if pinned:
        case += ", pinned to processors %s" % ",".join(map(str, pinned))
        if not args.quiet_others:
            case += ", two busy processes on each of the %d others" % len(others)
    if args.one_session:
        case += ", busy processes in the program's session"
    print("case: torus, %d points, depth %d%s" % (args.count, args.depth, case))
    prefix = ["taskset", "-c", ",".join(map(str, pinned))] if pinned else []
    with tempfile.TemporaryDirectory() as folder:
        points = os.path.join(folder, "torus.ply")
        mesh = os.path.join(folder, "mesh.ply")
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "samples.py"), "torus", points, "--count",
                        str(args.count), "--noise", "0.001", "--seed", "3", "--binary"], check=True)
        # A terminated run still stops its busy processes (the finally below).
        signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(1))
        busy = start_busy(processors, one_session=args.one_session) if args.busy else []
        if args.host_busy:
            busy += start_busy(len(own), own, args.one_session)
        if pinned and not args.quiet_others and others:
            busy += start_busy(2 * len(others), others, args.one_session)
        try:
            one, many, other_one, other_many = [], [], [], []
            for _ in range(args.repeats):
                one.append(run(prefix + [args.velmora], points, mesh, args.depth, ["--parallel", "2"]))
                many.append(run(prefix + [args.velmora], points, mesh, args.depth, []))
                if args.compare:
                    other_one.append(run(prefix + [args.compare], points, mesh, args.depth, ["--parallel", "2"]))
                    other_many.append(run(prefix + [args.compare], points, mesh, args.depth, []))
        finally:
            stop_busy(busy)
    one, many = best(one), best(many)

    print("%-46s %10s %10s %9s   %-26s   %s" % ("phase", "1 thread", "default", "speed-up", "stamped: 1 / default / up",
                                                 "processor s: 1 / default / ratio"))
    ratio = lambda a, b: a / b if b > 0 else float("nan")
    for name, seconds in one["phases"].items():
        threaded = many["phases"].get(name, float("nan"))
        extra = ""
        if name in one["stamped"] and name in many["stamped"]:
            a, b = one["stamped"][name], many["stamped"][name]
            c, d = one["phaseCpu"][name], many["phaseCpu"][name]
            extra = "   %7.3f %7.3f %8.1fx   %8.2f %8.2f %6.2fx" % (a, b, ratio(a, b), c, d, ratio(d, c))
        print("%-46s %10.2f %10.2f %8.1fx%s" % (name, seconds, threaded, ratio(seconds, threaded), extra))
    print("%-46s %10.2f %10.2f %8.1fx" % ("whole run, wall", one["wall"], many["wall"], one["wall"] / many["wall"]))
    print("%-46s %10.2f %10.2f %8.2fx" % ("whole run, processor time (default / 1 thread)", one["cpu"], many["cpu"],
                                          many["cpu"] / one["cpu"]))
    print("%-46s %10d %10d" % ("peak memory (MB)", one["peak"], many["peak"]))
    peak = max(one["peak"], many["peak"]) * 2.0 ** 20
    print("peak memory per input point: %.0f bytes; per tree node: %.0f bytes (%d nodes)" %
          (peak / args.count, peak / many["nodes"] if many["nodes"] else float("nan"), many["nodes"]))
    if args.compare:
        other_one, other_many = best(other_one), best(other_many)
        print("against %s:" % args.compare)
        print("%-46s %10s %10s %9s" % ("", "other", "this", "speed-up"))
        for label, a, b in (("1 thread, wall", other_one["wall"], one["wall"]),
                            ("default, wall", other_many["wall"], many["wall"]),
                            ("default, processor time", other_many["cpu"], many["cpu"])):
            print("%-46s %10.2f %10.2f %8.2fx" % (label, a, b, a / b))
        print("%-46s %10d %10d %8.2fx" % ("peak memory (MB)", max(other_one["peak"], other_many["peak"]),
                                          max(one["peak"], many["peak"]),
                                          max(other_one["peak"], other_many["peak"]) / max(one["peak"], many["peak"])))


if __name__ == "__main__":
    main()
