"""A turn whose session file cannot be written (the disk is full) still answers, as the end of a
turn is best effort, but the failure is logged as an error naming the file and the system's error,
so that the lost exchange can be seen. Run in a child interpreter, whose file size limit makes every
write past a few bytes fail (EFBIG) the way a full disk fails it (ENOSPC)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

CHILD = r"""
import json, resource, signal, sys
import tovi

class Model(tovi.ToviLlmHandler):
    def complete(self, model, messages_json, tools_json):
        return "answer to " + json.loads(messages_json)[-1]["content"]

tovi.init_logger("error")
agent = tovi.ToviAgent.create("Saver", "You help.", "m", 4, sys.argv[1], llm=Model())
print("reply:", agent.run_sync("s", "first"), flush=True)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (16, hard))
reply = agent.run_sync("s", "second")
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
print("reply:", reply, flush=True)
agent.close()
"""


class FailedSaveTest(unittest.TestCase):
    def test_a_session_that_cannot_be_saved_is_logged_and_the_answer_stands(self):
        with tempfile.TemporaryDirectory() as workspace:
            env = {k: v for k, v in os.environ.items() if k != "TOVI_LOG"}
            env["NO_COLOR"] = "1"
            done = subprocess.run([sys.executable, "-c", CHILD, workspace], env=env, capture_output=True,
                                  timeout=120)
            out = done.stdout.decode("utf-8", "replace")
            self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
            self.assertIn("reply: answer to first", out)
            self.assertIn("reply: answer to second", out)
            [session] = [os.path.join(root, name) for root, _, names in os.walk(workspace)
                         for name in names if name == "s.json" and os.path.basename(root) == "sessions"]
            with open(session, encoding="utf-8") as f:
                contents = [m["payload"].get("content") for m in json.load(f)]
            self.assertIn("answer to first", contents)
            self.assertNotIn("second", contents)
            errors = [line for line in out.splitlines() if " ERROR " in line]
            self.assertTrue(
                any("tovi::session: Failed to save session file" in line and session in line
                    and "File too large (os error 27)" in line for line in errors), out)
            self.assertTrue(any("tovi::memory: Failed to write memory file" in line for line in errors), out)


if __name__ == "__main__":
    unittest.main()
