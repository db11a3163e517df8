"""The tovi demonstration: two agents driven by scripted models from Python.

1. A file agent whose model calls the built-in tools write_file (a native tool call), read_file (a
   tool call written into its answer text) and exec, then answers; every step is printed the moment
   the agent records it.
2. A helper agent with the host's own tools (add, weather) and the host's own memory store: it
   learns the user's name in one session and recalls it in the next.
3. A workflow of two agents (examples/workflow_demo.py): a draft, a human gate answered by a
   person, and the run resumed to its end.

Run it with `bash scripts/demo` (which builds the library first), or with TOVI_LIBRARY pointing at
a built libtovi_py.so and python/ on PYTHONPATH:  python3 examples/demo.py [--workspace DIR]

The agents' files (sessions, memory, task folders, workflow runs) go to a temporary folder that is
removed when the demo ends; --workspace DIR puts them in DIR instead and keeps them there.
"""

import argparse
import asyncio
import json
import re
import sys
import tempfile
import time

import tovi
from workflow_demo import workflow_demo


def banner(title):
    print()
    print(f"=== {title} " + "=" * max(0, 66 - len(title)))


def print_step(step):
    detail = " | ".join(line for line in step.detail.splitlines() if line.strip())
    detail = detail if len(detail) <= 90 else detail[:87] + "..."
    print(f"  step {step.index:>2}  {step.phase:<10} {step.kind:<12} {detail}")


def this_turn(messages_json):
    """The conversation, the user's message of this turn and the tool results since it."""
    messages = json.loads(messages_json)
    last_user = max(i for i, m in enumerate(messages) if m["role"] == "User")
    tool_results = [m["content"] for m in messages[last_user:] if m["role"] == "Tool"]
    return messages, messages[last_user]["content"], tool_results


def tool_call_reply(name, arguments, call_id):
    """A whole response record asking for one native tool call."""
    call = {"id": call_id, "function": {"name": name, "arguments": arguments}}
    return json.dumps({"content": "", "tool_calls": [json.dumps(call)], "model": "scripted-files"})


class FileModel(tovi.ToviLlmHandler):
    """A scripted model: it decides its next move from the tool results it has seen so far."""

    def complete(self, model, messages_json, tools_json):
        _, _, results = this_turn(messages_json)
        if len(results) == 0:
            return tool_call_reply("write_file", {"path": "hello.txt", "content": "Hello from tovi!\n"}, "call-1")
        if len(results) == 1:
            # A tool call written into the answer text works as well as a native one.
            return 'Let me read it back: {"tool": "read_file", "args": {"path": "hello.txt"}}'
        if len(results) == 2:
            return tool_call_reply("exec", {"cmd": "wc -c hello.txt && ls"}, "call-3")
        size = re.search(r"(\d+) hello.txt", results[2])
        return (f"I wrote hello.txt, read it back ({results[1].strip()!r}) "
                f"and a command counted {size.group(1) if size else '?'} bytes in it.")


class HelperModel(tovi.ToviLlmHandler):
    """A scripted model that uses the host's tools and whatever memory the agent recalled."""

    def complete(self, model, messages_json, tools_json):
        messages, question, results = this_turn(messages_json)
        system = messages[0]["content"]
        numbers = [int(n) for n in re.findall(r"\d+", question)]
        if "+" in question and not results:
            return tool_call_reply("add", {"a": numbers[0], "b": numbers[1]}, "call-add")
        if "weather" in question.lower() and not results:
            return 'One moment: {"tool": "weather", "args": {"city": "Lisbon"}}'
        if results:
            return f"Here you are: {results[-1]}"
        known = re.search(r"name is (\w+)", system)
        if known:
            return f"Of course, you are {known.group(1)}. Welcome back!"
        return "Nice to meet you!"


def say(handler, text):
    if handler.verbose:
        print(text)


class HostTools(tovi.ToviToolHandler):
    verbose = True

    def execute(self, tool_name, arguments_json, agent_dir, workspace_dir, sessions_dir):
        args = json.loads(arguments_json)
        say(self, f"  [host tool] {tool_name}({arguments_json})")
        if tool_name == "add":
            return str(args["a"] + args["b"])
        if tool_name == "weather":
            return {"Lisbon": "sunny, 24 °C"}.get(args.get("city"), "unknown city")
        raise ValueError(f"no tool {tool_name}")


class NotesMemory(tovi.ToviMemoryHandler):
    """A host memory store: remembers what users said their name was, across sessions."""

    verbose = True

    def __init__(self):
        self.facts = {}

    def record(self, memory_name, key, user_message, assistant_reply):
        say(self, f"  [host memory] record      {memory_name}/{key}: {user_message!r}")
        found = re.search(r"I'm (\w+)|I am (\w+)", user_message)
        if found:
            self.facts["name"] = found.group(1) or found.group(2)

    def recall(self, memory_name, key, query, limit):
        say(self, f"  [host memory] recall      {memory_name}/{key} (up to {limit} entries)")
        if "name" not in self.facts:
            return []
        return [tovi.ToviMemoryEntry("name", f"The user's name is {self.facts['name']}",
                                     tovi.ToviMemoryKind.ENTITY, 1.0, time.time_ns())]

    def consolidate(self, memory_name, key):
        say(self, f"  [host memory] consolidate {memory_name}/{key}")

    def flush(self, memory_name, key):
        say(self, f"  [host memory] flush       {memory_name}/{key}")


async def file_agent(workspace):
    banner("1. An agent with the built-in tools, its steps printed live")
    with tovi.ToviAgent.with_llm("File Agent", "You keep notes in files.", "scripted-files", 8, workspace,
                                 FileModel()) as agent:
        result = await agent.run_with_events("demo", "Write a greeting to hello.txt and check it.", print_step)
        print(f"\n  answer: {result.content}")
        print(f"  ({len(result.steps)} steps; files under {workspace}/.kelvorinth/agents/file-agent/)")


async def helper_agent(workspace):
    banner("2. An agent with host tools and host memory")
    tools = [
        tovi.ToviToolSpec("add", "Add two integers", json.dumps(
            {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}}})),
        tovi.ToviToolSpec("weather", "Current weather by city", json.dumps(
            {"type": "object", "properties": {"city": {"type": "string"}}})),
    ]
    memory, host_tools = NotesMemory(), HostTools()
    with tovi.ToviAgent.create("Helper", "You help.", "scripted-helper", 6, workspace, llm=HelperModel(),
                               tools=tools, tool_handler=host_tools, memories=["notes"],
                               memory_handler=memory) as agent:
        for session, message in [("monday", "Hi, I'm Ada. What is 17 + 25?"),
                                 ("monday", "And the weather in Lisbon?"),
                                 ("tuesday", "Do you remember me?")]:
            print(f"\n  [{session}] user: {message}")
            print(f"  [{session}] agent: {await agent.run(session, message)}")

        banner("3. Several runs at once")
        memory.verbose = host_tools.verbose = False
        started = time.perf_counter()
        answers = await asyncio.gather(*(agent.run(f"burst-{n}", f"What is {n} + {n}?") for n in range(5)))
        elapsed = (time.perf_counter() - started) * 1000
        print(f"  {answers}  ({elapsed:.1f} ms)")


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--workspace", metavar="DIR",
                        help="folder for the agents' files, kept after the demo (default: a temporary "
                             "folder, removed when the demo ends)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tovi-demo-") as scratch:
        workspace = args.workspace or scratch
        if args.workspace:
            print(f"The demo's files (sessions, memory, task folders, runs) go to {workspace}/ and stay there.")
        else:
            print(f"The demo's files go to the temporary folder {workspace}/, which is removed when the demo "
                  "ends; run it with --workspace DIR to keep them in DIR.")
        await file_agent(workspace)
        await helper_agent(workspace)
        banner("4. A workflow with a human gate")
        await workflow_demo(workspace)
    print()
    if args.workspace:
        print(f"The files are kept in {workspace}/.kelvorinth/.")
    else:
        print(f"{workspace}/ has been removed with everything in it; run the demo with --workspace DIR to "
              "keep the files.")


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except tovi.ToviLibraryError as error:
        sys.exit(f"{error}\nBuild the library first: bash scripts/demo")
