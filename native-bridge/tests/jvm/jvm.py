"""Runs the probe classes in a real JVM under -Xcheck:jni and reads back what they printed."""

import os
import re
import struct
import subprocess
import unittest
import zlib

JAVA = os.environ["ZARN_JAVA"]
CLASSES = os.environ["ZARN_CLASSES"]
LIBRARY = os.environ["ZARN_LIBRARY"]
PRELOAD = os.environ.get("ZARN_PRELOAD", "")


def java_environment():
    env = dict(os.environ)
    if PRELOAD:
        # The ASan runtime must come first; the JVM raises SIGSEGV on purpose, which ASan must leave
        # to it. The preload is the JVM's alone, not this interpreter's.
        env["LD_PRELOAD"] = PRELOAD
        env["ASAN_OPTIONS"] = "detect_leaks=0:handle_segv=0"
    return env


def run_java(main_class, *args, stdout=subprocess.PIPE, options=()):
    """Runs one JVM; fails the calling test on a JNI check warning or a non-zero exit."""
    command = [JAVA, "-Xcheck:jni", *options, "-Djava.library.path=" + os.path.dirname(LIBRARY),
               "-cp", CLASSES, main_class, *args]
    done = subprocess.run(command, stdout=stdout, stderr=subprocess.PIPE, env=java_environment(),
                          timeout=240)
    err = done.stderr.decode("utf-8", "replace")
    # HotSpot prints the warnings of -Xcheck:jni on standard output, its fatal errors on either.
    printed = err + (done.stdout or b"").decode("utf-8", "replace")
    if "WARNING" in printed or "FATAL ERROR in native method" in printed or done.returncode != 0:
        raise AssertionError(f"{main_class} {args}: exit {done.returncode}\n{printed}")
    return done.stdout, err


def unescape(text):
    r"""Undoes the probe's \u escapes, joining surrogate pairs; a lone half stays a lone half."""
    units = re.sub(r"\\u([0-9a-f]{4})", lambda m: chr(int(m.group(1), 16)), text)
    return units.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "surrogatepass")


class Case:
    def __init__(self, name):
        self.name = name
        self.lines = []  # raw lines printed between begin and end, as bytes
        self.outcome = None

    @property
    def callbacks(self):
        return [unescape(line[len(b"onResult "):].decode()) for line in self.lines
                if line.startswith(b"onResult ")]


def parse_cases(stdout):
    cases = {}
    current = None
    for line in stdout.split(b"\n"):
        if line.startswith(b"begin "):
            current = Case(line[6:].decode())
        elif line.startswith(b"end ") and current is not None:
            current.outcome = unescape(line[4 + len(current.name) + 1:].decode())
            cases[current.name] = current
            current = None
        elif current is not None:
            current.lines.append(line)
    return cases


def write_png(path, width, height, pixel=lambda x, y: (x % 256, y % 256, (x + y) % 256)):
    """An 8-bit RGB PNG, written without any image library."""
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class ProbeTest(unittest.TestCase):
    def assertOutcome(self, case, expected):
        self.assertEqual(case.outcome, expected, case.name)
