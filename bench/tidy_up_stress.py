"""Turns on one session from several processes while a tidy-up removes or replaces the session lock
file every few milliseconds: counts the answered turns that the session file does not keep.

    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench --target tovi_py
    TOVI_LIBRARY=build-bench/libtovi_py.so PYTHONPATH=python python3 bench/tidy_up_stress.py

Each of --processes processes makes its own agent (one name, one workspace) with a host memory store
whose `record()` takes 0 to --record-ms milliseconds (or, with --default-memory, the built-in
memory stores), and runs --turns turns on the session "s", each with a message of its own; the model
answers "answer to <message>" after 0 to --model-ms milliseconds (at once with --instant-model).
Meanwhile a tidy-up loop
removes the lock file (`sessions/.session-locks`) or renames a new empty file over it, at random,
every 0 to --tidy-ms milliseconds. A turn that answers with its model's answer must be in the
session file at the end; a turn that lost its lock answers the lock's error instead. Printed: turns
answered, turns that failed with the lock's error, answered turns missing from the session file.
"""

import argparse
import json
import multiprocessing
import os
import random
import tempfile
import time
from pathlib import Path


def worker(workspace, index, turns, record_ms, model_ms, default_memory, results):
    import tovi

    class Model(tovi.ToviLlmHandler):
        def complete(self, model, messages_json, tools_json):
            if model_ms > 0:
                time.sleep(random.uniform(0, model_ms) / 1000)
            return "answer to " + json.loads(messages_json)[-1]["content"]

    class SlowMemory(tovi.ToviMemoryHandler):
        def record(self, memory_name, key, user_message, assistant_reply):
            time.sleep(random.uniform(0, record_ms) / 1000)

        def recall(self, memory_name, key, query, limit):
            return []

    if default_memory:
        agent = tovi.ToviAgent.create("Shared", "You help.", "m", 4, workspace, llm=Model())
    else:
        agent = tovi.ToviAgent.create("Shared", "You help.", "m", 4, workspace, llm=Model(),
                                      memories=["slow"], memory_handler=SlowMemory())
    answered, failed = [], 0
    for turn in range(turns):
        message = f"p{index}-t{turn}"
        reply = agent.run_sync("s", message)
        if reply == "answer to " + message:
            answered.append(message)
        else:
            failed += 1
    agent.close()
    results.put((answered, failed))


def tidy_up(lock_file, tidy_ms, stop):
    while not stop.is_set():
        try:
            if random.random() < 0.5:
                os.remove(lock_file)
            else:
                fresh = lock_file.with_name(".session-locks.new")
                fresh.touch()
                os.replace(fresh, lock_file)
        except FileNotFoundError:
            pass
        time.sleep(random.uniform(0, tidy_ms) / 1000)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--turns", type=int, default=80)
    parser.add_argument("--record-ms", type=float, default=2.0)
    parser.add_argument("--tidy-ms", type=float, default=4.0)
    parser.add_argument("--model-ms", type=float, default=1.0)
    parser.add_argument("--instant-model", action="store_true", help="the model answers at once")
    parser.add_argument("--default-memory", action="store_true",
                        help="the built-in memory stores instead of the slow host store")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    model_ms = 0.0 if args.instant_model else args.model_ms
    print(f"{args.processes} processes x {args.turns} turns, {args.rounds} rounds; memory: "
          f"{'built-in' if args.default_memory else f'host store, record() 0-{args.record_ms} ms'}; "
          f"model: {'at once' if model_ms == 0 else f'0-{model_ms} ms'}; tidy-up every 0-{args.tidy_ms} ms")
    spawn = multiprocessing.get_context("spawn")
    totals = [0, 0, 0]
    for round_ in range(args.rounds):
        with tempfile.TemporaryDirectory(prefix="tovi-tidy-") as workspace:
            sessions = Path(workspace) / ".kelvorinth" / "agents" / "shared" / "sessions"
            sessions.mkdir(parents=True)
            results, stop = spawn.Queue(), spawn.Event()
            tidier = spawn.Process(target=tidy_up, args=(sessions / ".session-locks", args.tidy_ms, stop))
            tidier.start()
            workers = [spawn.Process(target=worker, args=(workspace, i, args.turns, args.record_ms, model_ms,
                                                                args.default_memory, results))
                       for i in range(args.processes)]
            for process in workers:
                process.start()
            outcomes = [results.get(timeout=600) for _ in workers]
            for process in workers:
                process.join()
            stop.set()
            tidier.join()
            session = sessions / "s.json"
            kept = {m["payload"].get("content") for m in json.loads(session.read_text())} if session.exists() else set()
            answered = [m for done, _ in outcomes for m in done]
            failed = sum(f for _, f in outcomes)
            lost = [m for m in answered if m not in kept]
            print(f"round {round_ + 1}: {len(answered)} answered, {failed} failed with the lock's error, "
                  f"{len(lost)} answered turns not in the session file")
            totals = [totals[0] + len(answered), totals[1] + failed, totals[2] + len(lost)]
    print(f"all: {totals[0]} answered, {totals[1]} failed, {totals[2]} lost")


if __name__ == "__main__":
    main()
