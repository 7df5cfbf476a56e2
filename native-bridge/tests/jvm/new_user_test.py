"""A program calling the library as the runtime would; the files open in other programs."""

import csv
import os
import subprocess
import sys
import tempfile
import unittest

import docx

sys.path.insert(0, os.path.dirname(__file__))
import jvm  # noqa: E402


class NewUser(unittest.TestCase):
    def test_spreadsheet_and_document_open_elsewhere(self):
        with tempfile.TemporaryDirectory() as d:
            stdout, _ = jvm.run_java("NewUser", d)
            self.assertIn(b"convertDocx 0", stdout)

            subprocess.run(["ssconvert", os.path.join(d, "orders.xlsx"), os.path.join(d, "orders.csv")],
                           check=True, capture_output=True, env={**os.environ, "HOME": d, "GSETTINGS_BACKEND": "memory"})
            with open(os.path.join(d, "orders.csv"), newline="", encoding="utf-8") as f:
                rows = list(csv.reader(f))
            self.assertEqual(rows, [["Id", "Customer", "Total"]] + [
                [str(i), "Trần Văn An" if i % 2 == 0 else 'Lê, Thị "Bình"', f"{i}.50"] for i in range(1, 7)])

            report = docx.Document(os.path.join(d, "report.docx"))
            self.assertEqual([p.text for p in report.paragraphs], ["", "", "Báo cáo đơn hàngTổng: 6 đơn"])
            self.assertEqual([(s.width, s.height) for s in report.inline_shapes], [(381000, 190500)] * 2)


if __name__ == "__main__":
    unittest.main()
