"""Loading the product library through the package: where it is found, the contract and checksum
check, the metadata records."""

import os
import subprocess
import sys
import unittest
from pathlib import Path
from unittest import mock

import tovi
from tovi import _library


class LoadingTest(unittest.TestCase):
    def test_the_built_library_loads_and_passes_its_interface_check(self):
        lib = tovi.library()
        self.assertEqual(lib.path, Path(os.environ["TOVI_LIBRARY"]))
        self.assertEqual(lib.contract_version(), 30)
        version, checksums = _library.read_interface_table()
        self.assertEqual(version, 30)
        self.assertEqual(len(checksums), 30)
        self.assertEqual(len(set(checksums.values())), 30)

    def test_metadata_records(self):
        lib = tovi.library()
        self.assertEqual(lib.metadata("META_NAMESPACE_TOVI", 14), b"\x06\x07tovi_py\x04tovi")
        self.assertEqual(lib.metadata("META_INTERFACE_FILE_TOVI", 19), b"\x08\x07tovi_py\x04tovi\x04tovi")

    def test_a_library_of_another_interface_is_refused_with_a_clear_error(self):
        version, checksums = _library.read_interface_table()
        path = os.environ["TOVI_LIBRARY"]
        with self.assertRaisesRegex(tovi.ToviLibraryError, "contract version 30, but this package needs version 31"):
            tovi.NativeLibrary(path, table=(31, checksums))
        changed = dict(checksums)
        changed["tovi_py_checksum_method_toviagent_run"] ^= 1
        with self.assertRaisesRegex(
            tovi.ToviLibraryError, r"tovi_py_checksum_method_toviagent_run returned \d+, expected \d+"
        ):
            tovi.NativeLibrary(path, table=(version, changed))

    def test_a_file_that_is_not_a_tovi_library_is_refused(self):
        libc = "libc.so.6"
        with self.assertRaisesRegex(tovi.ToviLibraryError, "does not export ffi_tovi_py_buffer_alloc"):
            tovi.NativeLibrary(libc)
        with self.assertRaisesRegex(tovi.ToviLibraryError, "cannot load"):
            tovi.NativeLibrary("/nonexistent/libtovi_py.so")

    def test_where_the_library_is_looked_for(self):
        with mock.patch.dict(os.environ, {"TOVI_LIBRARY": "/nonexistent/lib.so"}):
            with self.assertRaisesRegex(tovi.ToviLibraryError, "TOVI_LIBRARY names /nonexistent/lib.so"):
                _library.find_library()
        build_dir = str(Path(os.environ["TOVI_LIBRARY"]).parent)
        env = {k: v for k, v in os.environ.items() if k != "TOVI_LIBRARY"}
        env["TOVI_BUILD_DIR"] = build_dir
        with mock.patch.dict(os.environ, env, clear=True):
            found = _library.find_library()
        self.assertTrue(found.is_file())
        self.assertEqual(found.name, "libtovi_py.so")

    def test_importing_the_package_loads_nothing(self):
        env = dict(os.environ, TOVI_LIBRARY="/nonexistent/lib.so")
        code = "import tovi; print(tovi._library._library is None)"
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
        self.assertEqual(out.stdout.strip(), "True")


if __name__ == "__main__":
    unittest.main()
