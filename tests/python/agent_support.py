"""Helpers of the agent end-to-end tests: a scripted model, recording host tools, memories, steps
and loops, and a test case that gives every test its own workspace and HOME."""

import json
import os
import shutil
import tempfile
import threading
import time
import unittest
from pathlib import Path

import tovi
from tovi.callbacks import live_handles


def response(content="", tool_calls=(), model="scripted"):
    """A whole response record, as a model handler may return it."""
    return json.dumps({"content": content, "tool_calls": [json.dumps(c) for c in tool_calls], "model": model})


def native_call(name, arguments, call_id="call-1"):
    return {"id": call_id, "function": {"name": name, "arguments": arguments}}


class ScriptedModel(tovi.ToviLlmHandler):
    """Answers from a list (then repeats `default`); records every request it was sent."""

    def __init__(self, *replies, default="Done."):
        self.replies = list(replies)
        self.default = default
        self.requests = []  # (model, messages, tools) with the JSON texts read back
        self.threads = set()
        self._lock = threading.Lock()

    def complete(self, model, messages_json, tools_json):
        with self._lock:
            self.requests.append((model, json.loads(messages_json), json.loads(tools_json)))
            self.threads.add(threading.get_ident())
            reply = self.replies.pop(0) if self.replies else self.default
        if isinstance(reply, BaseException):
            raise reply
        return reply(messages_json) if callable(reply) else reply


class RecordingTools(tovi.ToviToolHandler):
    """Host tools: answers from a function of (name, arguments); records every call."""

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer or (lambda name, arguments: f"{name} ok")

    def execute(self, tool_name, arguments_json, agent_dir, workspace_dir, sessions_dir):
        self.calls.append((tool_name, arguments_json, agent_dir, workspace_dir, sessions_dir))
        return self.answer(tool_name, json.loads(arguments_json))


class RecordingMemory(tovi.ToviMemoryHandler):
    """Host memory stores: remember every call; recall answers from a fixed list."""

    def __init__(self, recalled=(), fail=None):
        self.calls = []
        self.recalled = list(recalled)
        self.fail = fail or {}  # method name -> exception to raise

    def _note(self, *call):
        self.calls.append(call)
        error = self.fail.get(call[0])
        if error is not None:
            raise error

    def record(self, memory_name, key, user_message, assistant_reply):
        self._note("record", memory_name, key, user_message, assistant_reply)

    def recall(self, memory_name, key, query, limit):
        self._note("recall", memory_name, key, query, limit)
        return self.recalled

    def flush(self, memory_name, key):
        self._note("flush", memory_name, key)

    def consolidate(self, memory_name, key):
        self._note("consolidate", memory_name, key)


class RecordingSteps(tovi.ToviStepHandler):
    def __init__(self, fail=None):
        self.steps = []
        self.fail = fail

    def on_step(self, step):
        self.steps.append(step)
        if self.fail is not None:
            raise self.fail


class ScriptedLoop(tovi.ToviAgentLoopHandler):
    def __init__(self, reply):
        self.reply = reply
        self.requests = []

    def run(self, request_json):
        self.requests.append(json.loads(request_json))
        if isinstance(self.reply, BaseException):
            raise self.reply
        return self.reply


def wait_until(condition, timeout=30.0):
    """Waits for something the library does on another thread (a handle given back, a file)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(0.005)


class AgentTestCase(unittest.IsolatedAsyncioTestCase):
    """Each test gets its own workspace folder and HOME; every handle is given back at the end."""

    def setUp(self):
        self.workspace = Path(tempfile.mkdtemp(prefix="tovi-e2e-"))
        home = os.environ.get("HOME")
        os.environ["HOME"] = str(self.workspace / "home")
        handles_before = live_handles()

        def restore():
            # Runs after every agent of the test is closed (cleanups run last registered first):
            # their workers end and give every handler back.
            wait_until(lambda: live_handles() <= handles_before)
            if home is None:
                os.environ.pop("HOME", None)
            else:
                os.environ["HOME"] = home
            shutil.rmtree(self.workspace, ignore_errors=True)

        self.addCleanup(restore)

    def agent_dir(self, name="bot"):
        return self.workspace / ".kelvorinth" / "agents" / name

    def llm_agent(self, model, name="Bot", max_iterations=6, **kwargs):
        agent = tovi.ToviAgent.create(name, "You help.", "test-model", max_iterations, str(self.workspace),
                                      llm=model, **kwargs)
        self.addCleanup(agent.close)
        return agent
