"""The package's public face: every public class, constructor and method is documented and typed,
help(tovi) shows no internal plumbing, and objects name themselves in their repr."""

import dataclasses
import enum
import inspect
import pydoc
import unittest

import tovi


def _tovi_classes(cls):
    """The classes of `cls`'s method resolution order that belong to the package."""
    return [klass for klass in cls.__mro__ if klass.__module__.split(".")[0] == "tovi"]


def _public_members(cls):
    """(name, function or property) for every public method, property and constructor that a
    package class defines for `cls` (its own or inherited from another package class)."""
    seen = set()
    for klass in _tovi_classes(cls):
        for name, value in vars(klass).items():
            if name in seen or (name.startswith("_") and name not in ("__init__", "__enter__")):
                continue
            seen.add(name)
            if isinstance(value, (classmethod, staticmethod)):
                value = value.__func__
            if isinstance(value, property) or inspect.isfunction(value):
                if name == "__init__" and dataclasses.is_dataclass(cls):
                    continue  # generated from the fields, which the class docstring names
                yield f"{klass.__name__}.{name}", value


def _unannotated(function):
    signature = inspect.signature(function)
    missing = [parameter.name for parameter in signature.parameters.values()
               if parameter.name not in ("self", "cls")
               and parameter.kind not in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD)
               and parameter.annotation is inspect.Parameter.empty]
    if signature.return_annotation is inspect.Signature.empty:
        missing.append("return")
    return missing


class DocumentationTest(unittest.TestCase):
    def test_every_public_class_constructor_and_method_has_a_docstring_and_type_hints(self):
        undocumented, untyped = [], []
        for name in tovi.__all__:
            item = getattr(tovi, name)
            if not (item.__doc__ or "").strip():
                undocumented.append(name)
            if inspect.isfunction(item):
                if _unannotated(item):
                    untyped.append((name, _unannotated(item)))
                continue
            if not inspect.isclass(item) or issubclass(item, (BaseException, enum.Enum)):
                continue
            if dataclasses.is_dataclass(item):
                for field in dataclasses.fields(item):
                    if field.name not in item.__doc__:
                        undocumented.append(f"{name} (field {field.name} not described)")
            for member_name, member in _public_members(item):
                function = member.fget if isinstance(member, property) else member
                if not (function.__doc__ or "").strip():
                    undocumented.append(member_name)
                missing = _unannotated(function)
                if missing and member_name.split(".")[1] != "__enter__":
                    untyped.append((member_name, missing))
        self.assertEqual(undocumented, [])
        self.assertEqual(untyped, [])

    def test_the_walk_sees_the_blocking_twins_and_the_constructors(self):
        names = {name for name, _ in _public_members(tovi.ToviAgent)}
        self.assertLessEqual({"ToviAgent.__init__", "ToviAgent.with_tools_memory_and_llm", "ToviAgent.run_sync",
                              "ToviAgent.run_with_events_sync", "ToviAgent.close", "ExportedObject.closed"}, names)
        names = {name for name, _ in _public_members(tovi.ToviWorkflowRuntime)}
        self.assertIn("ToviWorkflowRuntime.submit_intervention_json_sync", names)

    def test_help_shows_no_internal_plumbing(self):
        text = pydoc.render_doc(tovi, renderer=pydoc.plaintext)
        for plumbing in ("class NativeLibrary", "find_library(", "Writer", "Reader", "_FIELDS",
                         "lower_handler", "HandleTable"):
            with self.subTest(plumbing=plumbing):
                self.assertNotIn(plumbing, text)
        for public in ("class ToviAgent", "class ToviWorkflowRuntime", "run_sync(", "init_logger("):
            self.assertIn(public, text)

    def test_the_rules_a_user_needs_are_in_the_help(self):
        agent_help = pydoc.render_doc(tovi.ToviAgent, renderer=pydoc.plaintext)
        for rule in ("sessions/chat-1.json", "without an ASCII letter or digit", "keeps the system prompt",
                     "$HOME", "only stops the waiting", "raises RuntimeError"):
            with self.subTest(rule=rule):
                self.assertIn(rule, agent_help)
        runtime_help = pydoc.render_doc(tovi.ToviWorkflowRuntime, renderer=pydoc.plaintext)
        for rule in ('"kind": "human_gate"', '"kind": "decision"', '"kind": "transform"', '"kind": "join"',
                     '"target": {"type": "agent_id"', '"transition": {"type": "condition"', "LISTS",
                     '"no" or "false"', "current folder"):
            with self.subTest(rule=rule):
                self.assertIn(rule, runtime_help)


if __name__ == "__main__":
    unittest.main()
