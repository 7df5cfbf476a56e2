"""The streaming spreadsheet writer, read back with openpyxl."""

import os
import re
import sys
import tempfile
import unittest

import openpyxl

sys.path.insert(0, os.path.dirname(__file__))
import jvm  # noqa: E402

FAILED = "Excel 写入失败: "


def cells(path):
    """{(row, column): value} of the only sheet, 0-based like the writer, and the sheet."""
    book = openpyxl.load_workbook(path)
    sheet = book.worksheets[0]
    found = {(c.row - 1, c.column - 1): c.value for row in sheet.iter_rows() for c in row if c.value is not None}
    return found, sheet, book


class ExcelWriter(jvm.ProbeTest):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.dir = cls.folder.name
        stdout, cls.stderr = jvm.run_java("Probe", "excel", cls.dir)
        cls.cases = jvm.parse_cases(stdout)
        cls.error_lines = [line for line in cls.stderr.splitlines() if line.startswith(FAILED)]

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_unknown_handles_are_answered_like_zero(self):
        for name, outcome in [("zero-null", "ret 1"), ("zero-close", "ret done"), ("made-up", "ret 1"),
                              ("made-up-close", "ret done"), ("basic-stale-write", "ret 1"),
                              ("basic-stale-close", "ret done")]:
            self.assertOutcome(self.cases[name], outcome)

    def test_rows_of_every_batch_follow_each_other(self):
        for name in ["basic-null-rows", "basic-1", "basic-2", "basic-3", "basic-4", "basic-5", "basic-6",
                     "basic-null-cell-array"]:
            self.assertOutcome(self.cases[name], "ret 0")
        found, sheet, book = cells(os.path.join(self.dir, "basic.xlsx"))
        self.assertEqual(book.sheetnames, ["Data"])
        self.assertEqual(found, {
            # the null header is skipped, the empty one is an empty bold cell
            (0, 0): "A", (0, 1): "C",
            # null rows took no row; an empty row and a null row each take one
            (2, 0): "r2",
            (4, 0): "a", (4, 2): "c",
            (5, 0): "b1", (6, 0): "b2", (7, 0): "b3", (8, 0): "b4",
            # the over-long text is dropped, the rest of its row is written
            (9, 0): "k", (9, 2): "after", (9, 3): "山\U0001F600",
            (10, 0): "z",
        })
        self.assertEqual([sheet.cell(1, c).font.b for c in (1, 2, 3)], [True, True, True])
        self.assertFalse(sheet.cell(3, 1).font.b)

    def test_sheet_names(self):
        accepted = {0: "N" * 31, 2: "it's", 8: "山" * 31}
        refused = {1: "N" * 32, 3: "'lead", 4: "trail'", 5: "a[b", 6: "c:d", 7: "", 9: "山" * 32}
        for index, name in accepted.items():
            with self.subTest(name=name):
                self.assertOutcome(self.cases[f"name-{index}"], "ret true 0")
                found, _, book = cells(os.path.join(self.dir, f"name-{index}.xlsx"))
                self.assertEqual(book.sheetnames, [name])
                self.assertEqual(found, {(0, 0): "H", (1, 0): "v"})
        for index, name in refused.items():
            with self.subTest(name=name):
                self.assertOutcome(self.cases[f"name-{index}"], "ret true 0")
                self.assertFalse(os.path.exists(os.path.join(self.dir, f"name-{index}.xlsx")))
                expected = f"Sheet name '{name}' " if name else "Sheet name must not be empty"
                lines = [line for line in self.error_lines if line.startswith(FAILED + expected)]
                self.assertEqual(len(lines), 1, self.error_lines)

    def test_refused_headers_leave_no_file(self):
        self.assertOutcome(self.cases["header-too-long"], "ret 0")
        self.assertOutcome(self.cases["too-many-headers"], "ret done")
        for name, column in [("long-header.xlsx", 1), ("many-headers.xlsx", 16384)]:
            self.assertFalse(os.path.exists(os.path.join(self.dir, name)))
            self.assertEqual(len([line for line in self.error_lines if f"column {column}:" in line]), 1,
                             self.error_lines)

    def test_cells_past_the_last_column_are_dropped(self):
        self.assertOutcome(self.cases["wide"], "ret 0")
        found, _, _ = cells(os.path.join(self.dir, "wide.xlsx"))
        for row, prefix in [(1, "c"), (2, "d")]:
            columns = sorted(c for (r, c) in found if r == row)
            self.assertEqual((len(columns), columns[0], columns[-1]), (16384, 0, 16383))
            self.assertEqual(found[(row, 16383)], f"{prefix}16383")

    def test_missing_folder_fails_during_close(self):
        self.assertOutcome(self.cases["missing-folder"], "ret 0")
        lines = self.stderr.splitlines()
        start = lines.index("probe: closing missing-folder")
        end = lines.index("probe: closed missing-folder")
        between = lines[start + 1:end]
        self.assertEqual(len(between), 1, between)
        self.assertRegex(between[0], "^" + re.escape(FAILED) + ".*missing/book.xlsx.*No such file or directory$")

    def test_a_full_device_gives_one_line_with_the_system_reason(self):
        # libxlsxwriter printed two lines of its own and named no reason
        self.assertOutcome(self.cases["full-device"], "ret 0")
        lines = self.stderr.splitlines()
        between = lines[lines.index("probe: closing full-device") + 1:lines.index("probe: closed full-device")]
        self.assertEqual(between, [FAILED + "Error writing '/dev/full': No space left on device"])

    def test_text_after_a_nul_is_kept(self):
        # the format holds U+0000 as _x0000_, as libxlsxwriter writes U+0001
        self.assertOutcome(self.cases["nul"], "ret 0")
        found, _, _ = cells(os.path.join(self.dir, "nul.xlsx"))
        self.assertEqual(found, {(0, 0): "h_x0000_x", (1, 0): "nul_x0000_x", (1, 1): "_x0000_", (1, 2): "_x0001_"})

    def test_no_headers_and_no_batches_give_one_empty_sheet(self):
        found, _, book = cells(os.path.join(self.dir, "blank.xlsx"))
        self.assertEqual((book.sheetnames, found), (["Blank"], {}))

    def test_error_lines_are_the_only_reports(self):
        # seven refused names, two refused headers, one missing folder, one full device; nothing
        # else was reported
        self.assertEqual(len(self.error_lines), 11)
        others = [line for line in self.stderr.splitlines()
                  if not line.startswith(FAILED) and not line.startswith("probe: ")]
        self.assertEqual(others, [])


class ConcurrentWrites(unittest.TestCase):
    def test_eight_threads_on_one_handle_keep_each_batch_together(self):
        with tempfile.TemporaryDirectory() as folder:
            stdout, _ = jvm.run_java("Probe", "excel-threads", folder)
            self.assertIn(b"threads done", stdout)
            book = openpyxl.load_workbook(os.path.join(folder, "threads.xlsx"))
            rows = [tuple(c.value for c in row) for row in book.worksheets[0].iter_rows(min_row=2)]
        self.assertEqual(len(rows), 8 * 40 * 3)
        batches_seen = {f"t{t}": [] for t in range(8)}
        for start in range(0, len(rows), 3):
            batch = rows[start:start + 3]
            thread, number = batch[0][0], batch[0][1]
            self.assertEqual(batch, [(thread, number, f"r{r}") for r in range(3)])
            batches_seen[thread].append(number)
        for thread, numbers in batches_seen.items():
            self.assertEqual(numbers, [f"b{b}" for b in range(40)], thread)


if __name__ == "__main__":
    unittest.main()
