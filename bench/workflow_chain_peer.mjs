// The peer's side of bench/workflow_chain.py: the same chains and the same human-gate round trip
// in LangGraph.js, with its SQLite checkpointer in "sync" durability (each step's checkpoint is
// written before the next step runs), and with no checkpointer for reference.
//
//   node workflow_chain_peer.mjs chain N REPEATS    one JSON line: µs per node [median, fastest run]
//   node workflow_chain_peer.mjs gate REPEATS       one JSON line: µs of the round trip [median, fastest]
//
// LGDB names the SQLite file (put it on the file system measured). The script is copied next to the
// peer's node_modules by bench/workflow_chain.py, which installs the peer there.
import { StateGraph, Annotation, START, END, interrupt, Command } from "@langchain/langgraph";
import { SqliteSaver } from "@langchain/langgraph-checkpoint-sqlite";
import fs from "fs";

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const figures = (xs) => [median(xs), Math.min(...xs)];
const micros = (from, to) => Number(to - from) / 1e3;

function freshDatabase() {
  const file = process.env.LGDB ?? "lg.sqlite";
  for (const suffix of ["", "-wal", "-shm", "-journal"]) { try { fs.unlinkSync(file + suffix); } catch {} }
  return SqliteSaver.fromConnString(file);
}

// N trivial nodes in a chain: each counts and adds one entry to the state, as a transform node
// stores one output in the run context.
const ChainState = Annotation.Root({
  counter: Annotation({ reducer: (_o, v) => v, default: () => 0 }),
  out: Annotation({ reducer: (o, v) => ({ ...o, ...v }), default: () => ({}) }),
});
function chain(n, checkpointer) {
  const g = new StateGraph(ChainState);
  for (let i = 0; i < n; i++) g.addNode(`n${i}`, (s) => ({ counter: s.counter + 1, out: { [`n${i}`]: `v${i}` } }));
  g.addEdge(START, "n0");
  for (let i = 0; i + 1 < n; i++) g.addEdge(`n${i}`, `n${i + 1}`);
  g.addEdge(`n${n - 1}`, END);
  return checkpointer ? g.compile({ checkpointer }) : g.compile();
}

async function perNode(label, graph, n, repeats, extra = {}) {
  const runs = [];
  for (let i = 0; i < repeats + 1; i++) {  // the first run warms up
    const t0 = process.hrtime.bigint();
    const r = await graph.invoke({ counter: 0 },
      { configurable: { thread_id: `${label}-${n}-${i}` }, recursionLimit: n + 10, ...extra });
    const t1 = process.hrtime.bigint();
    if (r.counter !== n) throw new Error(`chain ran ${r.counter} of ${n} nodes`);
    if (i > 0) runs.push(micros(t0, t1) / n);
  }
  return figures(runs);
}

// A one-node graph whose node asks a person (interrupt); invoked until interrupted, then resumed.
const GateState = Annotation.Root({ answer: Annotation({ reducer: (_o, v) => v, default: () => null }) });
function gate(checkpointer) {
  return new StateGraph(GateState)
    .addNode("g", () => ({ answer: interrupt("Go on?") }))
    .addEdge(START, "g").addEdge("g", END).compile({ checkpointer });
}

const [mode, ...args] = process.argv.slice(2);
if (mode === "chain") {
  const n = Number(args[0]), repeats = Number(args[1] ?? 10);
  // A JIT warm-up before anything is timed.
  { const g = chain(n); for (let i = 0; i < Math.max(5, 1000 / n); i++) await g.invoke({ counter: 0 }, { recursionLimit: n + 10 }); }
  const none = await perNode("none", chain(n), n, repeats);
  const sync = await perNode("sqlite-sync", chain(n, freshDatabase()), n, repeats, { durability: "sync" });
  console.log(JSON.stringify({ mode, n, repeats, none_us_per_node: none, sqlite_sync_us_per_node: sync }));
} else if (mode === "gate") {
  const repeats = Number(args[0] ?? 100);
  const g = gate(freshDatabase());
  const trips = [];
  for (let i = 0; i < repeats + 20; i++) {
    const cfg = { configurable: { thread_id: `gate-${i}` }, durability: "sync" };
    const t0 = process.hrtime.bigint();
    const paused = await g.invoke({}, cfg);
    if (!paused.__interrupt__) throw new Error("no interrupt");
    const done = await g.invoke(new Command({ resume: "yes" }), cfg);
    const t1 = process.hrtime.bigint();
    if (done.answer !== "yes") throw new Error("not resumed");
    if (i >= 20) trips.push(micros(t0, t1));
  }
  console.log(JSON.stringify({ mode, repeats, sqlite_sync_round_trip_us: figures(trips) }));
} else {
  console.error("usage: workflow_chain_peer.mjs chain N REPEATS | gate REPEATS");
  process.exit(2);
}
