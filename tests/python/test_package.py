"""The Python package as a package: the offline install into a virtual
environment, how it finds the C library, and its Message type."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import textwrap
import unittest

import support

import velmor

PACKAGE = os.path.join(support.SOURCE, "python")


def tearDownModule() -> None:
    support.remove_work()


def run(argv: list, env_changes: dict) -> subprocess.CompletedProcess:
    """Runs a program with the test's environment changed (None removes)."""
    env = dict(os.environ)
    for key, value in env_changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return subprocess.run(argv, env=env, cwd=support.WORK, capture_output=True, text=True, timeout=180)


def run_python(python: str, code: str, env_changes: dict) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter: the library loads once per process."""
    return run([python, "-c", textwrap.dedent(code)], env_changes)


class OfflineInstall(unittest.TestCase):
    def test_pip_install_into_a_venv_and_use_it(self) -> None:
        venv = os.path.join(support.WORK, "venv")
        source = os.path.join(support.WORK, "velmor-src")
        shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True, timeout=120)
        python = os.path.join(venv, "bin", "python")
        offline = {"PIP_NO_INDEX": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PYTHONPATH": None}
        pip = run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", source], offline)
        self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)
        # Installed, it finds the library by the system's search.
        used = run_python(
            python,
            """
            import importlib.metadata, os, velmor
            print(os.path.dirname(velmor.__file__))
            print(importlib.metadata.version("velmor"))
            print(velmor.version())
            print(velmor.library_path())
            print(os.path.isfile(os.path.join(os.path.dirname(velmor.__file__), "py.typed")))
            """,
            {"PYTHONPATH": None, "VELMOR_LIBRARY": None, "LD_LIBRARY_PATH": os.path.dirname(support.LIBRARY)},
        )
        self.assertEqual(used.returncode, 0, used.stderr)
        where, version, text, library, typed = used.stdout.splitlines()
        self.assertTrue(where.startswith(venv), where)
        self.assertEqual(version, os.environ["VELMOR_TEST_VERSION"])
        self.assertEqual(version, velmor.__version__)
        self.assertEqual(text, velmor.version())
        self.assertEqual(library, "libvelmor.so.7")
        self.assertEqual(typed, "True")


class FindingTheLibrary(unittest.TestCase):
    def run_here(self, code: str, **env: object) -> subprocess.CompletedProcess:
        return run_python(sys.executable, code, env)

    def test_explicit_path_then_environment_then_build_tree(self) -> None:
        missing = os.path.join(support.WORK, "nowhere", "libvelmor.so")
        not_it = os.path.join(os.path.dirname(support.LIBRARY), "libvelmor_platform.so")
        cases = [
            # (code, VELMOR_LIBRARY, what it prints or the error's text)
            (f"print(velmor.load_library({support.LIBRARY!r}))", missing, support.LIBRARY),
            ("print(velmor.load_library())", support.LIBRARY, support.LIBRARY),
            ("velmor.version()", missing, "(VELMOR_LIBRARY)"),
            (f"velmor.load_library({missing!r})", support.LIBRARY, f"cannot load the Velmor library from {missing} (the path given)"),
            (f"velmor.load_library({not_it!r})", None, "is not the Velmor library"),
            (f"velmor.load_library(); velmor.load_library({not_it!r})", support.LIBRARY, "is loaded from"),
        ]
        if os.path.realpath(support.BINARY) == os.path.realpath(os.path.join(support.SOURCE, "build", "default")):
            built = os.path.join(support.SOURCE, "build", "default", "lib", "libvelmor.so")
            cases.append(("print(velmor.load_library())", None, built))
        for code, variable, expected in cases:
            with self.subTest(code=code, VELMOR_LIBRARY=variable):
                r = self.run_here(
                    f"""
                    import velmor
                    try:
                        {code}
                    except velmor.LibraryNotFound as e:
                        print("LibraryNotFound:", e)
                    """,
                    VELMOR_LIBRARY=variable,
                )
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(expected, r.stdout)
                self.assertEqual(r.stdout.startswith("LibraryNotFound"), not expected.startswith("/"), r.stdout)

    def test_import_needs_no_library(self) -> None:
        r = self.run_here("import velmor; print(velmor.library_path())", VELMOR_LIBRARY="/nowhere/libvelmor.so")
        self.assertEqual((r.returncode, r.stdout), (0, "None\n"), r.stderr)


class ReadmeExamples(unittest.TestCase):
    def test_the_python_blocks_of_the_readme_run(self) -> None:
        with open(os.path.join(support.SOURCE, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        blocks = []
        for part in readme.split("<!-- checked: python -->")[1:]:
            lines = part.lstrip("\n").splitlines()
            code = []
            for line in lines:
                if line and not line.startswith("    "):
                    break
                code.append(line[4:])
            blocks.append("\n".join(code))
        self.assertEqual(len(blocks), 2)
        with support.SimulatedAdapter("slta", port=1):
            for code, expected in zip(blocks, ("Neuron ID 050123456789\n112 b'Uf' b'p\\x02Uf'\n", "70 02 55 66\n")):
                with self.subTest(code=code.splitlines()[-1]):
                    r = run_python(sys.executable, code, {})
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(r.stdout.endswith(expected), r.stdout)


class Messages(unittest.TestCase):
    def test_forms_and_limits(self) -> None:
        m = velmor.Message.from_bytes(bytearray.fromhex("16021020"))
        self.assertEqual((m.command, m.length, m.data, bytes(m), m.hex()), (0x16, 2, b"\x10\x20", b"\x16\x02\x10\x20", "16 02 10 20"))
        self.assertEqual(velmor.Message(0x70, memoryview(b"\x01")), velmor.Message(0x70, b"\x01", timestamp=5.0))
        self.assertEqual(len(velmor.Message(0x70, bytes(255)).raw), 257)
        self.assertEqual(repr(velmor.Message(0x7A, b"\x55\x66")), "Message(command=0x7A, data=bytes.fromhex('55 66'))")
        self.assertEqual(eval(repr(m), {"Message": velmor.Message}), m)
        for bad in (lambda: velmor.Message(256), lambda: velmor.Message(-1), lambda: velmor.Message(True),
                    lambda: velmor.Message(0x70, bytes(256)), lambda: velmor.Message.from_bytes(b"\x70"),
                    lambda: velmor.Message.from_bytes(b"\x70\x02\x01")):
            with self.assertRaises(ValueError):
                bad()


class KindList(unittest.TestCase):
    def test_the_package_copy_matches_the_library_header(self) -> None:
        from velmor import interface

        with open(os.path.join(support.SOURCE, "include", "velmor", "ldvkinds.h"), encoding="utf-8") as f:
            header = f.read()
        forms = {"LDV_NAME_STREAM": "stream", "LDV_NAME_LIBRARY": "library", "LDV_NAME_PORT": "port", "LDV_NAME_SHARED": "shared"}
        rows = tuple(
            (prefix, forms[form], int(longest), protocol)
            for prefix, form, longest, protocol in re.findall(
                r'\{"([^"]*)", (LDV_NAME_\w+), (\d+), "([^"]*)"\}', header
            )
        )
        count = re.search(r"#define LDV_KIND_COUNT (\d+)", header)
        self.assertIsNotNone(count)
        self.assertEqual(len(rows), int(count.group(1)))
        self.assertEqual(interface._KINDS, rows)


if __name__ == "__main__":
    unittest.main()
