"""The small exports and the frame: wrapping, strings both ways, the callback and its failures."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import jvm  # noqa: E402

PREFIX = "Hello from native code, "
PANIC = "throw java.lang.RuntimeException Native panic"


class SmallExports(jvm.ProbeTest):
    @classmethod
    def setUpClass(cls):
        stdout, cls.stderr = jvm.run_java("Probe", "small")
        cls.cases = jvm.parse_cases(stdout)

    def test_add_wraps_both_ways(self):
        for name, expected in [("add-max", "ret -2147483648"), ("add-minus", "ret -2"),
                               ("add-min", "ret 2147483647")]:
            self.assertOutcome(self.cases[name], expected)

    def test_secret_is_a_new_equal_string_each_time(self):
        self.assertOutcome(self.cases["secret"], "ret 山水花鸟鱼 5 distinct=true equal=true")

    def test_callback_gets_the_greeting_after_the_line(self):
        table = [
            ("ana", "Ana", "Ana"),
            ("empty", "", ""),
            ("emoji", "x\U0001F600y", "x\U0001F600y"),
            ("lone", "x\ufffd\ufffd\ufffdy", "x\ufffd\ufffd\ufffdy"),
            # only the lone halves are replaced; the pair before them and U+0000 stay
            ("mixed", "\U0001F600" + "\ufffd" * 6 + "\0", "\U0001F600" + "\ufffd" * 6 + "\0"),
            ("nul", "a\0b", "a\0b"),
            ("cjk", "山水", "山水"),
        ]
        for name, line_text, greeting_text in table:
            with self.subTest(name):
                case = self.cases["callback-" + name]
                self.assertOutcome(case, "ret done")
                self.assertEqual(case.lines[0].decode("utf-8"), "Received input from Java: " + line_text)
                self.assertEqual(case.callbacks, [PREFIX + greeting_text])
                self.assertEqual(len(case.lines), 2)

    def test_failures_reach_the_caller(self):
        # name, outcome (its beginning), whether the line was written
        table = [
            ("null-input", PANIC, False),
            ("null-callback", PANIC, True),
            ("no-onresult", "throw java.lang.NoSuchMethodError ", True),
            ("throwing", "throw java.lang.IllegalStateException from onResult", True),
        ]
        for name, outcome, line_written in table:
            with self.subTest(name):
                case = self.cases[name]
                self.assertTrue(case.outcome.startswith(outcome), case.outcome)
                self.assertEqual(case.callbacks, [])
                self.assertEqual([line for line in case.lines if line.startswith(b"Received")] != [],
                                 line_written)
        self.assertIn("zarninner: thread", self.stderr)

    def test_inherited_on_result_serves(self):
        self.assertEqual(self.cases["inherited"].callbacks, [PREFIX + "Ed"])

    def test_null_arguments_and_described_exception(self):
        self.assertOutcome(self.cases["null-path"], PANIC)
        # the reader's error is its own; the export adds the prefix and throws it as described
        self.assertTrue(self.cases["read-unknown"].outcome.startswith(
            "throw java.lang.RuntimeException readExcelCol failed: "), self.cases["read-unknown"].outcome)
        self.assertNotIn("readExcelCol", self.stderr)
        self.assertOutcome(self.cases["docx-null-text"], PANIC)
        self.assertOutcome(self.cases["init-null-headers"], PANIC)

    def test_full_standard_output_is_a_panic_without_a_call(self):
        with tempfile.TemporaryDirectory() as folder:
            results = os.path.join(folder, "results")
            with open("/dev/full", "wb") as full:
                jvm.run_java("Probe", "full", results, stdout=full)
            with open(results, "rb") as f:
                case = jvm.parse_cases(f.read())["full"]
        self.assertOutcome(case, PANIC)
        self.assertEqual(case.callbacks, [])


class Exports(unittest.TestCase):
    def test_exactly_the_eight_names_and_no_libjvm(self):
        listing = subprocess.run(["nm", "-D", "--defined-only", jvm.LIBRARY], capture_output=True,
                                 text=True, check=True).stdout
        symbols = sorted(line.split()[-1] for line in listing.splitlines() if line.strip())
        self.assertEqual(symbols, sorted([
            "Java_b_ZarnNative_add", "Java_b_ZarnNative_getSecret", "Java_b_ZarnNative_runCallback",
            "Java_b_ZarnNative_readExcel", "Java_b_ZarnNative_convertDocx",
            "Java_b_ZarnNative_00024ExcelWriter_init", "Java_b_ZarnNative_00024ExcelWriter_write",
            "Java_b_ZarnNative_00024ExcelWriter_close"]))
        needed = subprocess.run(["readelf", "-d", jvm.LIBRARY], capture_output=True, text=True,
                                check=True).stdout
        self.assertNotIn("libjvm", needed)


if __name__ == "__main__":
    unittest.main()
