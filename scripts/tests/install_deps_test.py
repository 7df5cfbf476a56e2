#!/usr/bin/python3
"""scripts/install-deps on stand-ins for the package tools, as root and as another user.

The script runs from a copy in a folder of its own whose PATH holds only stand-ins: dpkg-query
answers from a list of missing packages, `id -u` from the user the case plays, apt-get and
localedef fail for a user who is not root, as theirs do, and sudo runs its command as root.
Every stand-in writes its command line to a log, so that each case sees what would have been
done to the machine, and nothing is.
"""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent.parent / "install-deps"

STAND_INS = {
    "dpkg-query": r"""
for m in $MISSING; do [ "$m" = "${@: -1}" ] && exit 1; done
printf 'install ok installed'
""",
    "id": r"""[ "$1" = -u ] && echo "$FAKE_UID" """,
    "locale": r"""printf 'C\nC.utf8\nPOSIX\n'; [ -n "$HAS_DE" ] && echo de_DE.utf8; exit 0""",
    "apt-get": r"""
echo "apt-get $*" >> "$LOG"
if [ "$FAKE_UID" != 0 ]; then
  echo "E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)" >&2
  exit 100
fi
""",
    "localedef": r"""
echo "localedef $*" >> "$LOG"
if [ "$FAKE_UID" != 0 ]; then
  echo "cannot add to locale archive: Permission denied" >&2
  exit 4
fi
""",
    "npm": r"""echo "npm $*" >> "$LOG" """,
}
SUDO = r"""
echo "sudo $*" >> "$LOG"
FAKE_UID=0 exec "$@"
"""
REAL_TOOLS = ["bash", "sh", "env", "dirname", "grep", "cmp", "cp"]

APT = "apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends"
LOCALEDEF = "localedef -i de_DE -f UTF-8 de_DE.UTF-8"


class Machine:
    """A copy of the script beside the files it looks at, and the stand-ins it finds on PATH."""

    def __init__(self, folder, sudo):
        self.root = Path(folder)
        (self.root / "scripts").mkdir()
        shutil.copy(SCRIPT, self.root / "scripts" / "install-deps")
        # The console's packages are installed from this lock; the benchmark's are not.
        ui = self.root / "agent-desktop" / "ui"
        (ui / "node_modules").mkdir(parents=True)
        (ui / "package-lock.json").write_text("{}\n")
        (ui / "node_modules" / ".installed-from-lock").write_text("{}\n")
        self.bench = self.root / "bench" / "sheet_column"
        self.bench.mkdir(parents=True)
        self.bin = self.root / "bin"
        self.bin.mkdir()
        stand_ins = dict(STAND_INS, **({"sudo": SUDO} if sudo else {}))
        for name, body in stand_ins.items():
            path = self.bin / name
            path.write_text("#!/bin/bash\n" + body.strip() + "\n")
            path.chmod(0o755)
        for tool in REAL_TOOLS:
            (self.bin / tool).symlink_to(shutil.which(tool))
        self.log = self.root / "log"
        self.log.touch()

    def env(self, uid, missing, has_de):
        return {
            "PATH": str(self.bin),
            "LOG": str(self.log),
            "FAKE_UID": str(uid),
            "MISSING": " ".join(missing),
            "HAS_DE": "1" if has_de else "",
        }

    def run(self, args, uid, missing=(), has_de=True):
        return subprocess.run(
            [str(self.root / "scripts" / "install-deps"), *args],
            env=self.env(uid, missing, has_de), capture_output=True, text=True, timeout=60)

    def calls(self):
        return self.log.read_text().splitlines()


class InstallDeps(unittest.TestCase):
    def machine(self, sudo=False):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        return Machine(folder.name, sudo)

    def test_what_each_set_up_asks_of_the_machine(self):
        bench_npm = "npm ci --prefix {bench} --no-audit --no-fund"
        cases = [
            # (what, arguments, uid, sudo, missing, has_de, status, calls)
            ("the program's set-up needs no test locale", ["--program"], 1001, False, [], False, 0, []),
            ("nor the tests' packages", ["--program"], 1001, False,
             ["chromium", "gnumeric", "python3-openpyxl", "python3-docx", "xvfb", "locales"], True, 0, []),
            ("a missing build package goes through sudo", ["--program"], 1001, True, ["libgtk-3-dev"], False, 0,
             [f"sudo sh -c {APT} libgtk-3-dev", "apt-get update",
              "apt-get install -y --no-install-recommends libgtk-3-dev"]),
            ("the tests' set-up installs theirs through sudo", [], 1001, True, ["chromium", "gnumeric"], True, 0,
             [f"sudo sh -c {APT} chromium gnumeric", "apt-get update",
              "apt-get install -y --no-install-recommends chromium gnumeric", bench_npm]),
            ("and makes the test locale through sudo", [], 1001, True, [], False, 0,
             [f"sudo sh -c {LOCALEDEF}", LOCALEDEF, bench_npm]),
            ("root does both itself", [], 0, False, ["chromium"], False, 0,
             ["apt-get update", "apt-get install -y --no-install-recommends chromium", LOCALEDEF, bench_npm]),
            ("with everything there nothing is asked", [], 1001, False, [], True, 0, [bench_npm]),
        ]
        for what, args, uid, sudo, missing, has_de, status, calls in cases:
            with self.subTest(what):
                m = self.machine(sudo)
                ran = m.run(args, uid, missing, has_de)
                self.assertEqual(ran.returncode, status, ran.stderr)
                self.assertEqual(m.calls(), [c.format(bench=m.bench) for c in calls])

    def test_without_root_or_sudo_one_line_names_the_command_to_run_as_root(self):
        cases = [
            # (what, arguments, missing, has_de, the command named)
            ("a build package", ["--program"], ["libgtk-3-dev", "nodejs"], True,
             f"{APT} libgtk-3-dev nodejs"),
            ("a test package", [], ["chromium"], True, f"{APT} chromium"),
            ("the test locale", [], [], False, LOCALEDEF),
        ]
        for what, args, missing, has_de, command in cases:
            with self.subTest(what):
                m = self.machine()
                ran = m.run(args, 1001, missing, has_de)
                self.assertEqual(ran.returncode, 1)
                self.assertEqual(m.calls(), [], "nothing is tried without root")
                lines = ran.stderr.splitlines()
                self.assertEqual(len(lines), 1, ran.stderr)
                self.assertTrue(lines[0].startswith("install-deps: "), lines[0])
                named = lines[0].partition("as root, run: ")[2]
                self.assertEqual(named, command, lines[0])
                # What it names does the work in a root shell.
                done = subprocess.run(["sh", "-c", named], env=m.env(0, missing, has_de),
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(m.calls(), "the named command ran nothing")


if __name__ == "__main__":
    unittest.main()
