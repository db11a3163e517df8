"""The Python side of an exported object: a clone per call, one free at close."""

import unittest

from tovi._object import ExportedObject


class FakeLibrary:
    """Counts the references an object's exports take and release."""

    def __init__(self):
        self.references = 1
        self.freed = []

    def function(self, name, argtypes, restype):
        def clone(handle, status):
            self.references += 1
            return handle

        def free(handle, status):
            self.references -= 1
            self.freed.append(handle)

        return clone if "clone" in name else free


class Thing(ExportedObject):
    _CLONE_EXPORT = "tovi_py_fn_clone_thing"
    _FREE_EXPORT = "tovi_py_fn_free_thing"


class ExportedObjectTest(unittest.TestCase):
    def test_each_call_gets_its_own_reference_and_close_releases_once(self):
        lib = FakeLibrary()
        thing = Thing(lib, 42)
        self.assertEqual(thing._handle_for_call(), 42)
        self.assertEqual(lib.references, 2)
        lib.references -= 1  # the call took its reference over and released it
        thing.close()
        thing.close()
        self.assertEqual(lib.freed, [42])
        self.assertEqual(lib.references, 0)
        with self.assertRaises(ValueError):
            thing._handle_for_call()

    def test_dropping_the_object_releases_its_reference(self):
        lib = FakeLibrary()
        with Thing(lib, 7):
            pass
        self.assertEqual(lib.freed, [7])
        Thing(lib, 8)
        self.assertEqual(lib.freed, [7, 8])


if __name__ == "__main__":
    unittest.main()
