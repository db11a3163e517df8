"""init_logger in a child process: the filter from TOVI_LOG or the level argument, colours and
NO_COLOR, the "ignoring" lines on standard error, one installation per process."""

import os
import re
import subprocess
import sys
import unittest

from support import test_library

# Runs in the child: turns logging on through the package (bound to the test-only library, which
# carries the same initialiser and can emit events as core code does), then emits one event per level.
CHILD = r"""
import sys
import tovi
from tovi._buffers import to_buffer
sys.path.insert(0, sys.argv[1])
from support import test_library
lib = test_library()
for level in sys.argv[2:]:
    tovi.init_logger(level, lib=lib)
for number, name in enumerate(["error", "warn", "info", "debug", "trace"], start=1):
    lib.emit_log(number, to_buffer(lib, "tovi_next::agent::agent_loop"), to_buffer(lib, name + " event"))
lib.emit_log(1, to_buffer(lib, "other::target"), to_buffer(lib, "other event"))
"""

LINE = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(ERROR|WARN|INFO|DEBUG|TRACE) (\S+): (.*) session_id=\"s-1\" iteration=3$"
)


def run_child(*levels, env_changes=None):
    env = {k: v for k, v in os.environ.items() if k not in ("TOVI_LOG", "NO_COLOR")}
    env["TOVI_LIBRARY"] = os.environ["TOVI_TEST_LIBRARY"]
    env.update(env_changes or {})
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run(
        [sys.executable, "-c", CHILD, here, *levels], env=env, capture_output=True, check=True
    )
    return done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def messages(stdout):
    """The messages of the plain lines written."""
    found = []
    for line in stdout.splitlines():
        match = LINE.match(line)
        assert match, f"not a plain log line: {line!r}"
        found.append(match.group(3))
    return found


class InitLoggerTest(unittest.TestCase):
    def setUp(self):
        test_library()  # skips without the test-only library

    def test_the_filter_comes_from_tovi_log_or_the_level_argument(self):
        loop = ["error event", "warn event", "info event", "debug event", "trace event"]
        cases = [
            (["info"], {}, loop[:3] + ["other event"]),
            (["error"], {"TOVI_LOG": "debug"}, loop[:4] + ["other event"]),
            (["warn"], {"TOVI_LOG": "info,loud"}, loop[:2] + ["other event"]),  # a bad item: TOVI_LOG ignored
            (["trace"], {"TOVI_LOG": ""}, []),
            ([""], {}, loop[:1] + ["other event"]),
            (["info,,warn"], {}, loop[:2] + ["other event"]),
            (["off,tovi_next::agent=debug"], {}, loop[:4]),
            (["warn", "trace"], {}, loop[:2] + ["other event"]),  # the second call changes nothing
        ]
        for levels, env, expected in cases:
            with self.subTest(levels=levels, env=env):
                stdout, stderr = run_child(*levels, env_changes=dict(env, NO_COLOR="1"))
                self.assertEqual(messages(stdout), expected)
                self.assertEqual(stderr, "")

    def test_bad_items_are_reported_on_standard_error_each_call(self):
        stdout, stderr = run_child("loud", "loud,info", env_changes={"NO_COLOR": "1"})
        self.assertEqual(messages(stdout), ["error event", "other event"])
        lines = stderr.splitlines()
        self.assertEqual(len(lines), 2)
        for line in lines:
            self.assertTrue(line.startswith("ignoring `loud`: invalid filter directive"), line)

    def test_a_later_call_only_reports_its_bad_items(self):
        # The first call's filter stays; the second call's good item changes nothing, its bad one
        # is reported; with a valid TOVI_LOG the bad item of either call is not looked at.
        loop = ["error event", "warn event", "info event", "debug event", "trace event"]
        cases = [({}, loop[:2] + ["other event"], 1), ({"TOVI_LOG": "info"}, loop[:3] + ["other event"], 0)]
        for env, expected, complaints in cases:
            with self.subTest(env=env):
                stdout, stderr = run_child("warn", "trace,loud", env_changes=dict(env, NO_COLOR="1"))
                self.assertEqual(messages(stdout), expected)
                self.assertEqual(stderr.count("ignoring `loud`: invalid filter directive"), complaints)
                self.assertEqual(len(stderr.splitlines()), complaints)

    def test_a_level_that_is_not_text_is_refused(self):
        # An int used to become that many zero bytes, a list its items' bytes: refused before the
        # library is called, so nothing is installed in this process.
        import tovi

        for level in (5, None, ["info"]):
            with self.subTest(level=level), self.assertRaisesRegex(TypeError, "level must be a str"):
                tovi.init_logger(level, lib=test_library())

    def test_colour_unless_no_color_is_set_and_not_empty(self):
        for no_color, coloured in [(None, True), ("", True), ("1", False)]:
            with self.subTest(no_color=no_color):
                env = {} if no_color is None else {"NO_COLOR": no_color}
                stdout, _ = run_child("error", env_changes=env)
                self.assertEqual("\x1b[" in stdout, coloured)
                self.assertIn("error event", stdout)

    def test_without_init_logger_nothing_is_written(self):
        stdout, stderr = run_child(env_changes={"TOVI_LOG": "trace"})
        self.assertEqual((stdout, stderr), ("", ""))


if __name__ == "__main__":
    unittest.main()
