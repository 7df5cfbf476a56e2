"""readExcel in a real JVM under -Xcheck:jni: a long column, and the described exception."""

import os
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
import jvm  # noqa: E402

ROWS = 100_000


def write_xlsx(path, sheet_data, sheets=1, shared=None):
    """A minimal xlsx: inline-string and number cells, and the shared strings `shared` if given."""
    ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
    rel_ns = 'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"'
    rel_type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    sheet_list = "".join(f'<sheet name="S{i}" sheetId="{i + 1}" r:id="rId{i + 1}"/>' for i in range(sheets))
    sheet_rels = "".join(f'<Relationship Id="rId{i + 1}" Type="{rel_type}worksheet" Target="worksheets/sheet1.xml"/>'
                         for i in range(sheets))
    if shared is not None:
        sheet_rels += f'<Relationship Id="rIdS" Type="{rel_type}sharedStrings" Target="sharedStrings.xml"/>'
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("_rels/.rels", f'<Relationships {rel_ns}><Relationship Id="rId1" Type="{rel_type}officeDocument" '
                                  'Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", f'<workbook {ns} xmlns:r="{rel_type[:-1]}"><sheets>{sheet_list}</sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels", f"<Relationships {rel_ns}>{sheet_rels}</Relationships>")
        z.writestr("xl/worksheets/sheet1.xml", f"<worksheet {ns}><sheetData>{sheet_data}</sheetData></worksheet>")
        if shared is not None:
            z.writestr("xl/sharedStrings.xml", f"<sst {ns}>" + "".join(f"<si><t>{t}</t></si>" for t in shared) + "</sst>")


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


def write_ods(path, rows):
    ns = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("mimetype", "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", f'<office:document-content {ns}><office:body><office:spreadsheet>'
                                  f'<table:table table:name="S">{rows}</table:table>'
                                  '</office:spreadsheet></office:body></office:document-content>')


class ReadExcelShared(jvm.ProbeTest):
    """A text that stands for many rows is one String at every row: with a 64 MB heap, a row of
    32,768 characters repeated 20,000 times (which would be 1.3 GB of Java strings, one a row) and
    a shared string of 200,000 characters named by 2,000 cells come back whole."""

    def test_a_text_standing_for_many_rows_is_one_string(self):
        with tempfile.TemporaryDirectory() as d:
            repeated, shared = os.path.join(d, "repeated.ods"), os.path.join(d, "shared.xlsx")
            write_ods(repeated, '<table:table-row table:number-rows-repeated="20000"><table:table-cell '
                                'office:value-type="string"><text:p>x<text:s text:c="30000"/><text:s text:c="2766"/>x'
                                '</text:p></table:table-cell></table:table-row>')
            write_xlsx(shared, "".join(f'<row r="{r}"><c r="A{r}" t="s"><v>0</v></c></row>' for r in range(1, 2001)),
                       shared=["y" * 200_000])
            stdout, _ = jvm.run_java("Probe", "read-shape", repeated, shared, options=("-Xmx64m",))
        cases = jvm.parse_cases(stdout)
        self.assertOutcome(cases["shape-0"], "ret 20000 rows, 1 strings, 655360000 characters")
        self.assertOutcome(cases["shape-1"], "ret 2000 rows, 1 strings, 400000000 characters")


if __name__ == "__main__":
    unittest.main()
