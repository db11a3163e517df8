"""Workflow chain benchmark: what one durable workflow step costs a Python host, beside LangGraph.js
with its SQLite checkpointer and beside the plain cost of the step's own file writes.

    cmake -S . -B build-bench -DTOVI_BENCH=ON -DCMAKE_BUILD_TYPE=Release
    cmake --build build-bench -j3 --target tovi_py workflow_floor_bench workflow_engine_bench
    TOVI_LIBRARY=build-bench/libtovi_py.so PYTHONPATH=python python3 bench/workflow_chain.py \
        --folders /dev/shm /tmp        # a tmpfs and an ext4 folder (check with df -T)

For each folder given (one per file system; by default /dev/shm and the system's temporary folder)
and each chain length N (default 10, 100 and 1000) it measures, through ToviWorkflowRuntime as a
host uses it:
- a chain of N transform nodes ("identity" over the run input), and a chain of N task nodes run by
  an agent whose scripted model answers at once (each node a new agent session): `await
  start_json(...)` until the run completes, divided by N, over the repeats;
- a human-gate round trip: start until paused, submit the answer, resume until completed;
- the file floor: the file system calls one run made (traced once with strace: folders made, files
  opened for writing, bytes written, renames, appends) replayed from C++ by workflow_floor_bench on
  the same file system, per node; "floor*" replays them without the whole-file rewrites that wrote
  the bytes the file already held;
- the same chains and the same gate in LangGraph.js with its SQLite checkpointer in "sync"
  durability (bench/workflow_chain_peer.mjs), installed with npm into ${TOVI_PEER_DIR:-~/.cache/
  tovi-peer}, outside the repository (node and npm needed: apt-get install -y nodejs npm);
- the engine alone (workflow_engine_bench: the same chains in C++, an instant task runner).
Each chain length is measured in all these forms one after the other. Per folder, two tables (the
medians, then the fastest runs, the steadier figure on a busy machine) with the ratios LangGraph/tovi
and tovi/floor. Options: --sizes, --repeats (runs per N=10 case; fewer for longer chains),
--no-peer, --no-floor, --no-engine, --build (where the bench programs are).
"""

import argparse
import asyncio
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import tovi

REPO = Path(__file__).resolve().parent.parent
PEER_PACKAGES = ["@langchain/langgraph", "@langchain/core", "@langchain/langgraph-checkpoint-sqlite", "better-sqlite3@12"]
ANSWER = "Done: the step is finished."
RUN_INPUT = {"topic": "chains"}


class InstantModel(tovi.ToviLlmHandler):
    def complete(self, model, messages_json, tools_json):
        return ANSWER


def chain_workflow(kind, n):
    """A chain of n nodes of one kind, joined by on_success edges."""
    if kind == "transform":
        nodes = [{"id": f"n{i}", "kind": "transform", "transform_id": "identity", "input_key": "input"}
                 for i in range(n)]
    else:
        nodes = [{"id": f"n{i}", "kind": "task", "task_id": "step"} for i in range(n)]
    edges = [{"from": f"n{i}", "to": f"n{i + 1}", "transition": {"type": "on_success"}} for i in range(n - 1)]
    return {"id": f"{kind}-{n}", "name": f"{kind} chain of {n}", "nodes": nodes, "edges": edges}


STEP_TASK = {"id": "step", "target": {"type": "agent_id", "value": "bench"}, "prompt": "Take the next step on {{ input.topic }}."}
GATE = {"id": "gate", "name": "Gate", "nodes": [{"id": "ask", "kind": "human_gate", "prompt": "Go on?"}]}


def make_runtime(root, sizes):
    agent = tovi.ToviAgent.with_llm("bench", "You take steps.", "scripted", 4, root, InstantModel())
    workflows = [chain_workflow(kind, n) for kind in ("transform", "task") for n in sizes] + [GATE]
    with agent:
        return tovi.ToviWorkflowRuntime([agent], [STEP_TASK], workflows, root)


async def run_chain(runtime, kind, n):
    started = time.perf_counter_ns()
    reply = json.loads(await runtime.start_json({"workflow_id": f"{kind}-{n}", "input": RUN_INPUT}))
    elapsed = time.perf_counter_ns() - started
    if reply.get("status") != "completed":
        raise RuntimeError(f"{kind}-{n} ended {reply}")
    return elapsed, reply["run_id"]


async def gate_round_trip(runtime):
    started = time.perf_counter_ns()
    paused = json.loads(await runtime.start_json({"workflow_id": "gate", "input": RUN_INPUT}))
    [asked] = [e for e in paused["events"] if e["type"] == "intervention_requested"]
    answered = json.loads(await runtime.submit_intervention_json(paused["run_id"], asked["intervention_id"], "yes"))
    done = json.loads(await runtime.resume_json(paused["run_id"]))
    elapsed = time.perf_counter_ns() - started
    if paused["status"] != "paused" or "error" in answered or done["status"] != "completed":
        raise RuntimeError(f"gate round trip ended {done}")
    return elapsed


def repeats_for(n, repeats):
    return max(3, repeats * 10 // n) if n > 10 else repeats


def figures(values):
    """(median, fastest) of a list of timings."""
    return statistics.median(values), min(values)


async def measure_tovi(root, n, repeats):
    """µs per node of each kind of n-node chain, as (median, fastest run)."""
    per_node = {}
    with make_runtime(root, [n]) as runtime:
        for kind in ("transform", "task"):
            await run_chain(runtime, kind, n)  # warm-up
            times = [(await run_chain(runtime, kind, n))[0] / n / 1000 for _ in range(repeats_for(n, repeats))]
            per_node[kind] = figures(times)
    return per_node


async def measure_tovi_gate(root, repeats):
    """µs of the human-gate round trip, as (median, fastest)."""
    with make_runtime(root, []) as runtime:
        for _ in range(20):
            await gate_round_trip(runtime)
        return figures([await gate_round_trip(runtime) / 1000 for _ in range(repeats)])


# ---- The file floor ---------------------------------------------------------------------------

TRACED = ("openat,open,creat,mkdir,mkdirat,write,writev,pwrite64,close,link,linkat,rename,renameat,renameat2,fsync,fdatasync,"
          "unlink,unlinkat")


def trace_one_run(root, kind, n, strace_log):
    """Runs one chain under strace in a child process (warm-up run first, untraced markers between)."""
    script = (
        "import asyncio, os, sys\n"
        f"sys.path.insert(0, {str(Path(__file__).parent)!r})\n"
        "import workflow_chain as b\n"
        "async def main():\n"
        "    kind, n, root = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
        "    with b.make_runtime(root, [n]) as runtime:\n"
        "        await b.run_chain(runtime, kind, n)\n"
        "        os.mkdir(os.path.join(root, '--run--'))\n"
        "        _, run_id = await b.run_chain(runtime, kind, n)\n"
        "        os.mkdir(os.path.join(root, '--end--'))\n"
        "        print(run_id)\n"
        "asyncio.run(main())\n"
    )
    subprocess.run(["strace", "-f", "-qq", "-y", "-s", "0", "-e", "trace=" + TRACED, "-o", str(strace_log),
                    sys.executable, "-c", script, kind, str(n), root], check=True, capture_output=True, env=os.environ)


def file_operations(strace_log, root):
    """The file system calls of the traced run, on files under root, as replay lines for
    workflow_floor_bench: mkdir P | open F P | append F P | tmpfile F DIR | write F BYTES | link F P |
    close F | rename A B | fsync F | unlink P. Paths are relative to root; F is the descriptor number
    the traced process got (descriptors are shared by its threads)."""
    root = os.path.realpath(root)
    call = re.compile(r"^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")
    argument = re.compile(r'"[^"]*"(?:\.\.\.)?|[^,]+')
    ops, writing, inside = [], set(), False

    def relative(path):
        path = os.path.normpath(path)
        return os.path.relpath(path, root) if path == root or path.startswith(root + os.sep) else None

    def descriptor(arg):  # "6</dev/shm/x>", "6</dev/shm/#123>(deleted)", "AT_FDCWD</cwd>" (strace -y)
        m = re.match(r"(AT_FDCWD|-?\d+)(?:<(.*?)>(?:\(deleted\))?)?$", arg)
        if not m:
            return None, None
        return (None if m.group(1) == "AT_FDCWD" else int(m.group(1))), m.group(2)

    def path_at(dir_arg, name_arg):  # a name, resolved against its directory descriptor
        name = name_arg.strip('"')
        if name.startswith("/"):
            return relative(name)
        _, folder = descriptor(dir_arg)
        return relative(os.path.join(folder, name)) if folder else None

    for line in Path(strace_log).read_text().splitlines():
        if "--run--" in line:
            inside = True
            continue
        if "--end--" in line:
            break
        m = call.match(line)
        if not inside or not m or int(m.group(3)) < 0:
            continue
        name, result = m.group(1), int(m.group(3))
        args = [a.strip() for a in argument.findall(m.group(2))]
        if name in ("openat", "mkdirat", "unlinkat", "renameat", "renameat2", "linkat") and len(args) < 2:
            continue
        if name in ("mkdir", "mkdirat"):
            path = relative(args[0].strip('"')) if name == "mkdir" else path_at(args[0], args[1])
            if path:
                ops.append(f"mkdir {path}")
        elif name in ("open", "openat", "creat"):
            path = path_at(args[0], args[1]) if name == "openat" else relative(args[0].strip('"'))
            flags = args[2] if name == "openat" else (args[1] if len(args) > 1 else "O_WRONLY|O_CREAT|O_TRUNC")
            if not path or not ("O_WRONLY" in flags or "O_RDWR" in flags or name == "creat"):
                continue
            writing.add(result)
            word = "tmpfile" if "O_TMPFILE" in flags else "append" if "O_APPEND" in flags else "open"
            ops.append(f"{word} {result} {path}")
        elif name in ("write", "writev", "pwrite64"):  # a gathered write is replayed as one plain write
            fd, _ = descriptor(args[0])
            if fd in writing:
                ops.append(f"write {fd} {result}")
        elif name in ("close", "fsync", "fdatasync"):
            fd, _ = descriptor(args[0])
            if fd in writing:
                ops.append(f"{'close' if name == 'close' else 'fsync'} {fd}")
                if name == "close":
                    writing.discard(fd)
        elif name in ("link", "linkat"):
            source, target = (args[0], args[1]) if name == "link" else (args[1], path_at(args[2], args[3]))
            source = source.strip('"')
            if name == "link":
                target = relative(target.strip('"'))
            fd = descriptor(args[0])[0] if source == "" else (
                int(source.rsplit("/", 1)[1]) if source.startswith("/proc/self/fd/") else None)
            if target and fd in writing:
                ops.append(f"link {fd} {target}")
        elif name.startswith("rename"):
            a, b = (args[0].strip('"'), args[1].strip('"')) if name == "rename" else (
                path_at(args[0], args[1]), path_at(args[2], args[3]))
            if name == "rename":
                a, b = relative(a), relative(b)
            if a and b:
                ops.append(f"rename {a} {b}")
        elif name in ("unlink", "unlinkat"):
            path = relative(args[0].strip('"')) if name == "unlink" else path_at(args[0], args[1])
            if path:
                ops.append(f"unlink {path}")
    return ops


def unchanged_rewrites(ops):
    """Indexes (into ops) of whole-file rewrites that put back the bytes the file already held: on
    a chain without gates, every rewrite of interventions.json after its first ("[]" again)."""
    sizes, skip, current = {}, set(), []
    for i, op in enumerate(ops):
        word = op.split()
        if word[0] in ("open", "tmpfile"):
            current = [i]
        elif word[0] in ("write", "link") and current:
            current.append(i)
        elif word[0] == "close" and current:
            current.append(i)
        elif word[0] == "rename" and current:
            written = sum(int(ops[j].split()[2]) for j in current if ops[j].startswith("write"))
            target = word[2]
            if sizes.get(target) == written and target.endswith("interventions.json"):
                skip.update(current + [i])
            sizes[target] = written
            current = []
    return skip


def floor_per_node(floor_bin, ops, folder, n, repeats):
    """µs per node of replaying ops on the file system of folder, as (median, fastest)."""
    with tempfile.NamedTemporaryFile("w", suffix=".ops", delete=False) as f:
        f.write("\n".join(ops) + "\n")
        script = f.name
    try:
        out = json.loads(subprocess.run([str(floor_bin), script, folder, str(repeats)], check=True,
                                        capture_output=True, text=True).stdout)
    finally:
        os.unlink(script)
    return out["median_us"] / n, out["min_us"] / n


def measure_floor(floor_bin, folder, n, repeats):
    """Per kind: (floor, floor without unchanged rewrites, file calls per run)."""
    floors = {}
    for kind in ("transform", "task"):
        root = tempfile.mkdtemp(prefix="tovi-trace-", dir=folder)
        try:
            log = Path(root) / "strace.txt"
            trace_one_run(root, kind, n, log)
            ops = file_operations(log, root)
            skip = unchanged_rewrites(ops)
            needed = [op for i, op in enumerate(ops) if i not in skip]
            reps = repeats_for(n, repeats * 5)  # a replay is short; more runs steady its median
            floors[kind] = (floor_per_node(floor_bin, ops, folder, n, reps),
                            floor_per_node(floor_bin, needed, folder, n, reps), len(ops))
        finally:
            shutil.rmtree(root, ignore_errors=True)
    return floors


# ---- The peer ---------------------------------------------------------------------------------

def peer_dir():
    return Path(os.environ.get("TOVI_PEER_DIR", Path.home() / ".cache" / "tovi-peer"))


def install_peer():
    """Installs LangGraph.js with its SQLite checkpointer into the peer folder, once. The SQLite
    module is compiled here (against the installed Node's headers when present) rather than
    fetched prebuilt, so only the npm registry is used."""
    folder = peer_dir()
    if shutil.which("node") is None or shutil.which("npm") is None:
        print("node and npm are needed for the LangGraph.js side (apt-get install -y nodejs npm); left out")
        return None
    if not (folder / "node_modules" / "better-sqlite3" / "build" / "Release" / "better_sqlite3.node").exists():
        folder.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, npm_config_build_from_source="true", JOBS="2")
        if Path("/usr/include/node/node_api.h").exists():
            env["npm_config_nodedir"] = "/usr"
        print(f"installing LangGraph.js into {folder} ...", flush=True)
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", *PEER_PACKAGES], cwd=folder, env=env,
                       check=True, capture_output=True)
    shutil.copy(Path(__file__).parent / "workflow_chain_peer.mjs", folder / "workflow_chain_peer.mjs")
    return folder


def run_peer(folder, args, where):
    db = Path(tempfile.mkdtemp(prefix="tovi-peer-", dir=where))
    try:
        out = subprocess.run(["node", "workflow_chain_peer.mjs", *map(str, args)], cwd=folder, check=True,
                             capture_output=True, text=True, env=dict(os.environ, LGDB=str(db / "lg.sqlite")))
        return json.loads(out.stdout.strip().splitlines()[-1])
    finally:
        shutil.rmtree(db, ignore_errors=True)


def measure_peer(folder, where, n, repeats):
    out = run_peer(folder, ["chain", n, repeats_for(n, repeats)], where)
    return {"sqlite-sync": tuple(out["sqlite_sync_us_per_node"]), "none": tuple(out["none_us_per_node"])}


def measure_peer_gate(folder, where, repeats):
    return tuple(run_peer(folder, ["gate", repeats], where)["sqlite_sync_round_trip_us"])


# ---- The engine alone -------------------------------------------------------------------------

def measure_engine(engine_bin, folder, n, repeats):
    out = subprocess.run([str(engine_bin), folder, str(repeats), str(n)], check=True, capture_output=True, text=True)
    return {row["kind"]: (row["us_per_node"], row["min_us_per_node"]) for row in map(json.loads, out.stdout.splitlines())}


# ---- The table --------------------------------------------------------------------------------

def fs_type(folder):
    try:
        return subprocess.run(["df", "--output=fstype", folder], capture_output=True, text=True).stdout.split()[-1]
    except (OSError, IndexError):
        return "?"


def cell(value, digits=0):
    return "—" if value is None else f"{value:,.{digits}f}"


def ratio(a, b):
    return "—" if a is None or b is None or b == 0 else f"{a / b:.1f}×"


COLUMNS = ["N", "transform", "task", "LangGraph+SQLite sync", "LG none", "floor transform", "floor* transform",
           "floor task", "floor* task", "engine transform", "engine task",
           "LG/transform", "LG/task", "transform/floor*", "task−floor* µs"]


def print_table(title, rows, gates, which):
    """One table of µs per node; which = 0 for the medians, 1 for the fastest runs."""
    def get(figures):
        return None if figures is None else figures[which]

    print(f"\n## {title}")
    print("| " + " | ".join(COLUMNS) + " |")
    print("|" + "---|" * len(COLUMNS))
    for n, row in rows.items():
        t, k = get(row["tovi"]["transform"]), get(row["tovi"]["task"])
        lg, lg_none = get(row["peer"].get("sqlite-sync")), get(row["peer"].get("none"))
        ft, ft2, _ = row["floor"].get("transform", (None, None, 0))
        fk, fk2, _ = row["floor"].get("task", (None, None, 0))
        ft, ft2, fk, fk2 = get(ft), get(ft2), get(fk), get(fk2)
        et, ek = get(row["engine"].get("transform")), get(row["engine"].get("task"))
        cells = [str(n), cell(t), cell(k), cell(lg), cell(lg_none), cell(ft), cell(ft2), cell(fk), cell(fk2), cell(et),
                 cell(ek), ratio(lg, t), ratio(lg, k), ratio(t, ft2), cell(None if fk2 is None else k - fk2)]
        print("| " + " | ".join(cells) + " |")
    tovi_gate, peer_gate = get(gates["tovi"]), get(gates["peer"])
    print(f"human-gate round trip (start→paused, submit, resume→completed): tovi {cell(tovi_gate)} µs, "
          f"LangGraph+SQLite sync {cell(peer_gate)} µs ({ratio(peer_gate, tovi_gate)})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--folders", nargs="+", default=[d for d in ("/dev/shm", tempfile.gettempdir())
                                                         if Path(d).is_dir()])
    parser.add_argument("--sizes", nargs="+", type=int, default=[10, 100, 1000])
    parser.add_argument("--repeats", type=int, default=20, help="runs per N=10 case; 100-node: a tenth, 1000: 3")
    parser.add_argument("--build", default=str(REPO / "build-bench"), help="folder of the built bench programs")
    parser.add_argument("--no-peer", action="store_true")
    parser.add_argument("--no-floor", action="store_true")
    parser.add_argument("--no-engine", action="store_true")
    args = parser.parse_args()

    print(f"tovi workflow chain benchmark; library {tovi.library().path}")
    floor_bin, engine_bin = Path(args.build) / "workflow_floor_bench", Path(args.build) / "workflow_engine_bench"
    if not args.no_floor and (shutil.which("strace") is None or not floor_bin.exists()):
        print(f"file floor left out (needs strace and {floor_bin})")
        args.no_floor = True
    if not args.no_engine and not engine_bin.exists():
        print(f"engine bench left out (needs {engine_bin})")
        args.no_engine = True
    peer = None if args.no_peer else install_peer()

    for folder in args.folders:
        label = f"{folder} ({fs_type(folder)})"
        # Each chain length is measured in all its forms one after the other, so that they share
        # the machine's conditions of the moment. Before each form, the writes of the one before
        # are flushed: on a disk they would otherwise be written back (and their freed blocks
        # discarded) while the next form is timed.
        rows = {}
        for n in args.sizes:
            root = tempfile.mkdtemp(prefix="tovi-chain-", dir=folder)
            try:
                os.sync()
                row = {"tovi": asyncio.run(measure_tovi(root, n, args.repeats))}
            finally:
                shutil.rmtree(root, ignore_errors=True)
            os.sync()
            row["floor"] = {} if args.no_floor else measure_floor(floor_bin, folder, n, args.repeats)
            os.sync()
            row["engine"] = {} if args.no_engine else measure_engine(engine_bin, folder, n, args.repeats)
            os.sync()
            row["peer"] = {} if peer is None else measure_peer(peer, folder, n, args.repeats)
            rows[n] = row
            print(f"  {label} N={n}: done", file=sys.stderr, flush=True)
        root = tempfile.mkdtemp(prefix="tovi-gate-", dir=folder)
        try:
            os.sync()
            gates = {"tovi": asyncio.run(measure_tovi_gate(root, args.repeats * 5))}
        finally:
            shutil.rmtree(root, ignore_errors=True)
        os.sync()
        gates["peer"] = None if peer is None else measure_peer_gate(peer, folder, args.repeats * 5)
        print_table(f"{label}: µs per node, median of the runs", rows, gates, 0)
        print_table(f"{label}: µs per node, fastest run", rows, gates, 1)
        if not args.no_floor:
            print("file calls per run replayed: " + ", ".join(
                f"{kind} {n}: {row['floor'][kind][2]}" for n, row in rows.items() for kind in ("transform", "task")))


if __name__ == "__main__":
    main()
