"""End-to-end agent benchmark from Python asyncio, through the package and the built library.

    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench --target tovi_py
    TOVI_LIBRARY=build-bench/libtovi_py.so PYTHONPATH=python python3 bench/agent_e2e_bench.py

For a workspace on disk (a temporary folder under --disk, default the system's temporary folder)
and on tmpfs (/dev/shm), it measures:
- the latency of `await agent.run(...)` with a scripted model that answers at once, for a turn
  without tools and a turn with one host tool call (each turn in a new session, so every turn does
  the same work: task folder, memory recall, system prompt, model call(s), memory record, session
  file); median, 90th and 99th percentile;
- the per-turn library overhead: latency minus the time spent inside the Python handlers' own
  bodies (the package's marshalling, the pending-call round trip and the library's work remain);
- the cost of the turn's file writes alone, measured by doing the same file work from Python (the
  task folder, then files of the same sizes written whole and renamed into place) on the same file
  system, and the overhead beyond it;
- throughput of sequential runs, and of 1, 2, 4 and 8 agents running in parallel;
- the latency of a turn on a long session (--session-messages, default 1000: the session is grown to
  that many messages first, then each measured turn reads and rewrites it whole); with
  --long-session-only nothing else, over --turns turns;
- with --files, the files one turn writes (traced with strace).
"""

import argparse
import asyncio
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import tovi

ANSWER = "This is the model's answer to the question, long enough to look like a real reply."


class InstantModel(tovi.ToviLlmHandler):
    """Answers at once; with `tool`, the first call of a turn asks for one host tool call."""

    def __init__(self, tool=False):
        self.tool = tool
        self.own_ns = 0

    def complete(self, model, messages_json, tools_json):
        started = time.perf_counter_ns()
        if self.tool and messages_json.endswith('"role":"User","content":"What is the answer?"}]'):
            reply = TOOL_CALL
        else:
            reply = ANSWER
        self.own_ns += time.perf_counter_ns() - started
        return reply


TOOL_CALL = json.dumps({"content": "", "model": "bench", "tool_calls": [
    json.dumps({"id": "c1", "function": {"name": "lookup", "arguments": {"key": "answer"}}})]})


class InstantTool(tovi.ToviToolHandler):
    def __init__(self):
        self.own_ns = 0

    def execute(self, tool_name, arguments_json, agent_dir, workspace_dir, sessions_dir):
        started = time.perf_counter_ns()
        reply = "42"
        self.own_ns += time.perf_counter_ns() - started
        return reply


def make_agent(root, name, tool):
    model = InstantModel(tool)
    if not tool:
        return tovi.ToviAgent.with_llm(name, "You help.", "bench", 5, root, model), model, None
    tools = InstantTool()
    lookup = tovi.ToviToolSpec("lookup", "Look a key up", '{"type":"object","properties":{"key":{"type":"string"}}}')
    return tovi.ToviAgent.with_tools_and_llm(name, "You help.", "bench", 5, root, [lookup], tools, model), model, tools


def own_ns(model, tools):
    return model.own_ns + (tools.own_ns if tools else 0)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


async def sequential(root, turns, tool):
    agent, model, tools = make_agent(root, "Sequential " + ("tool" if tool else "plain"), tool)
    with agent:
        for n in range(50):  # warm-up
            await agent.run(f"warm-{n}", "What is the answer?")
        latencies, overheads = [], []
        started_all = time.perf_counter_ns()
        for n in range(turns):
            before = own_ns(model, tools)
            started = time.perf_counter_ns()
            answer = await agent.run(f"turn-{n}", "What is the answer?")
            latency = time.perf_counter_ns() - started
            assert answer == ANSWER, answer
            latencies.append(latency)
            overheads.append(latency - (own_ns(model, tools) - before))
        total = time.perf_counter_ns() - started_all
    return latencies, overheads, turns / (total / 1e9)


async def long_session(root, messages, turns):
    """Turns on one session that already holds `messages` messages (each turn adds two)."""
    agent, _, _ = make_agent(root, "Long session", False)
    with agent:
        for _ in range(messages // 2):
            await agent.run("long", "What is the answer?")
        session = next((Path(root) / ".kelvorinth" / "agents").glob("long-session*/sessions/long.json"))
        size = session.stat().st_size
        latencies = []
        for _ in range(turns):
            started = time.perf_counter_ns()
            await agent.run("long", "What is the answer?")
            latencies.append(time.perf_counter_ns() - started)
    return latencies, size


async def parallel(root, agents, turns_per_agent):
    made = [make_agent(root, f"Parallel {agents}-{n}", False) for n in range(agents)]

    async def drive(agent, n):
        for t in range(turns_per_agent):
            await agent.run(f"p{n}-{t}", "What is the answer?")

    for agent, _, _ in made:
        await agent.run("warm", "What is the answer?")
    started = time.perf_counter_ns()
    await asyncio.gather(*(drive(agent, n) for n, (agent, _, _) in enumerate(made)))
    total = time.perf_counter_ns() - started
    for agent, _, _ in made:
        agent.close()
    return agents * turns_per_agent / (total / 1e9)


def file_write_floor(root, sizes, repeats=300):
    """The cost of the file work a plain turn in a new session cannot skip, done from Python: its
    task folder made, and each file written whole to a temporary name and renamed into place."""
    folder = Path(root) / "write-floor"
    folder.mkdir(parents=True, exist_ok=True)
    payloads = [b"x" * size for size in sizes]
    timings = []
    for repeat in range(repeats):
        started = time.perf_counter_ns()
        os.mkdir(folder / f"task-{repeat}")
        for n, payload in enumerate(payloads):
            target = folder / f"f{n}-{repeat}"
            temporary = folder / f"f{n}-{repeat}.tmp"
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
            os.write(fd, payload)
            os.close(fd)
            os.rename(temporary, target)
        timings.append(time.perf_counter_ns() - started)
    return statistics.median(timings)


def session_write_sizes(root):
    """Sizes of the files a plain turn writes (session, sliding window, summary), from the last run."""
    agents = Path(root) / ".kelvorinth" / "agents"
    agent = next(p for p in agents.iterdir() if p.name.startswith("sequential-plain"))
    session = agent / "sessions" / "turn-0.json"
    window = agent / "memory" / "sliding_window" / "turn-0.jsonl"
    summary = agent / "memory" / "summary" / "turn-0.json"
    return [p.stat().st_size for p in (session, window, summary) if p.exists()]


def us(ns):
    return f"{ns / 1000:8.1f}"


async def long_session_line(root, session_messages, turns):
    latencies, size = await long_session(root, session_messages, turns)
    print(f"turn on a {session_messages}-message session ({size} bytes): median {us(statistics.median(latencies)).strip()} µs, "
          f"p90 {us(percentile(latencies, 0.9)).strip()} µs")


async def bench_root(label, root, turns, session_messages, long_only):
    print(f"\n## workspace on {label} ({root})")
    if long_only:
        await long_session_line(root, session_messages, turns)
        return
    print(f"{'turn':<22}{'median µs':>10}{'p90 µs':>10}{'p99 µs':>10}{'overhead µs':>13}{'runs/s':>10}")
    results = {}
    for tool in (False, True):
        latencies, overheads, rate = await sequential(root, turns, tool)
        name = "one host tool call" if tool else "no tools"
        results[name] = statistics.median(overheads)
        print(f"{name:<22}{us(statistics.median(latencies)):>10}{us(percentile(latencies, 0.9)):>10}"
              f"{us(percentile(latencies, 0.99)):>10}{us(statistics.median(overheads)):>13}{rate:>10.0f}")
    sizes = session_write_sizes(root)
    floor = file_write_floor(root, sizes)
    print(f"file work of a plain turn (a folder, {len(sizes)} files, {sum(sizes)} bytes): {us(floor).strip()} µs; "
          f"overhead beyond them: {us(results['no tools'] - floor).strip()} µs")
    if session_messages > 0:
        await long_session_line(root, session_messages, 100)
    line = []
    for agents in (1, 2, 4, 8):
        rate = await parallel(root, agents, max(50, turns // agents))
        line.append(f"{agents} agent{'s' if agents > 1 else ''}: {rate:.0f}")
    print("parallel runs/s: " + ", ".join(line))


def trace_files(root):
    """The files one plain turn writes, traced with strace."""
    script = (
        "import sys, tovi\n"
        "from agent_e2e_bench import make_agent\n"
        "agent, _, _ = make_agent(sys.argv[1], 'Traced', False)\n"
        "agent.run_sync('warm', 'hi')\n"
        "import os; os.write(2, b'--turn--\\n')\n"
        "agent.run_sync('traced', 'What is the answer?')\n"
        "os.write(2, b'--end--\\n')\n"
    )
    log = Path(root) / "strace.txt"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(__file__).parent), os.environ.get("PYTHONPATH", "")]))
    subprocess.run(["strace", "-f", "-e", "trace=openat,rename,mkdir,write", "-o", str(log), sys.executable, "-c",
                    script, root], env=env, check=True, capture_output=True)
    turn, written = False, []
    for line in log.read_text().splitlines():
        if "--turn--" in line:
            turn = True
        elif "--end--" in line:
            break
        elif turn and ("O_WRONLY" in line or "mkdir(" in line or "rename(" in line):
            written.append(line.split(" ", 1)[1][:140])
    print("\n## what one plain turn writes")
    for line in written:
        print("  " + line)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--turns", type=int, default=1000)
    parser.add_argument("--disk", default=tempfile.gettempdir(), help="a folder on disk for the workspace")
    parser.add_argument("--session-messages", type=int, default=1000,
                        help="messages in the long session whose turns are measured (0: none)")
    parser.add_argument("--files", action="store_true", help="also trace the files one turn writes")
    parser.add_argument("--long-session-only", action="store_true",
                        help="only the long-session turns (--turns of them)")
    args = parser.parse_args()
    print(f"tovi agent end-to-end benchmark: {args.turns} turns per case, library {tovi.library().path}")
    roots = []
    if Path("/dev/shm").is_dir():
        roots.append(("tmpfs", tempfile.mkdtemp(prefix="tovi-bench-", dir="/dev/shm")))
    roots.append(("disk", tempfile.mkdtemp(prefix="tovi-bench-", dir=args.disk)))
    try:
        for label, root in roots:
            os.sync()  # earlier writes still being flushed would slow this section down
            await bench_root(label, root, args.turns, args.session_messages, args.long_session_only)
        if args.files and shutil.which("strace"):
            trace_files(roots[0][1])
    finally:
        for _, root in roots:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(main())
