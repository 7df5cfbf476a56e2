"""readExcel in a real JVM under -Xcheck:jni: a long column, and the described exception."""

import os
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
import jvm  # noqa: E402

ROWS = 100_000


def write_xlsx(path, sheet_data, sheets=1):
    """A minimal xlsx: inline-string and number cells, no shared strings."""
    ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
    rel_ns = 'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"'
    rel_type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    sheet_list = "".join(f'<sheet name="S{i}" sheetId="{i + 1}" r:id="rId{i + 1}"/>' for i in range(sheets))
    sheet_rels = "".join(f'<Relationship Id="rId{i + 1}" Type="{rel_type}worksheet" Target="worksheets/sheet1.xml"/>'
                         for i in range(sheets))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("_rels/.rels", f'<Relationships {rel_ns}><Relationship Id="rId1" Type="{rel_type}officeDocument" '
                                  'Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", f'<workbook {ns} xmlns:r="{rel_type[:-1]}"><sheets>{sheet_list}</sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels", f"<Relationships {rel_ns}>{sheet_rels}</Relationships>")
        z.writestr("xl/worksheets/sheet1.xml", f"<worksheet {ns}><sheetData>{sheet_data}</sheetData></worksheet>")


def texts_of(outcome):
    """The texts of a "ret N:joined" outcome."""
    assert outcome.startswith("ret "), outcome
    count, _, joined = outcome[4:].partition(":")
    texts = joined.split("\n") if int(count) else []
    assert len(texts) == int(count), outcome[:200]
    return texts


class ReadExcel(jvm.ProbeTest):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        d = cls.folder.name
        cls.expected = [f"row {i} 山\U0001F600" if i % 2 else str(i * 1.5).removesuffix(".0") for i in range(ROWS)]
        cells = "".join(
            f'<row r="{i + 1}"><c r="A{i + 1}" t="inlineStr"><is><t>{text}</t></is></c><c r="B{i + 1}"><v>{i}</v></c></row>'
            if i % 2 else f'<row r="{i + 1}"><c r="A{i + 1}"><v>{text}</v></c></row>'
            for i, text in enumerate(cls.expected))
        cls.paths = [os.path.join(d, "long.xlsx"), os.path.join(d, "none.xlsx"), os.path.join(d, "damaged.xlsx"),
                     os.path.join(d, "missing.xlsx")]
        write_xlsx(cls.paths[0], cells)
        write_xlsx(cls.paths[1], "", sheets=0)
        with open(cls.paths[2], "wb") as f:
            f.write(b"PK\x03\x04 damaged")
        stdout, cls.stderr = jvm.run_java("Probe", "read", *cls.paths)
        cls.cases = jvm.parse_cases(stdout)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_a_long_column_comes_back_whole(self):
        # run_java has already failed the test on any -Xcheck:jni warning, such as too many
        # local references held at once.
        self.assertEqual(texts_of(self.cases["read-0"].outcome), self.expected)

    def test_expected_failures_are_the_described_exception_only(self):
        failed = "throw java.lang.RuntimeException readExcelCol failed: "
        self.assertOutcome(self.cases["read-1"], failed + "workbook has no sheets")
        # a damaged and a missing file read alike: the path as given, no cause
        self.assertOutcome(self.cases["read-2"], failed + "open workbook: " + self.paths[2])
        self.assertOutcome(self.cases["read-3"], failed + "open workbook: " + self.paths[3])
        self.assertEqual(self.stderr, "")


if __name__ == "__main__":
    unittest.main()
