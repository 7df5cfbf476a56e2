"""Writes the small workbooks that once expanded to gigabytes and measures the peak memory of a
JVM reading each with readExcel, over the peak of a JVM reading a one-cell workbook.

  /usr/bin/python3 hostile.py LIBRARY_DIR CLASSES [ROWS_OF_THE_REPEATED_ODS_ROW]

Each JVM runs with -Xmx4g under an 8 GB address-space cap (ulimit -v), so a reader that asks for
more fails with bad_alloc instead of taking the shared machine's memory.
"""

import os
import subprocess
import sys
import tempfile
import zipfile

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
MB = 1 << 20


def write_xlsx(path, sheet_data, shared=None):
    """A minimal xlsx; `shared` is a function writing the shared strings' <si> items to a stream."""
    rels = f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>'
    if shared:
        rels += f'<Relationship Id="rId2" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/>'
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("_rels/.rels", f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" '
                                  f'Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets>'
                                      '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels", f'<Relationships xmlns="{PKG}">{rels}</Relationships>')
        with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as f:
            f.write(f'<worksheet xmlns="{MAIN}"><sheetData>'.encode())
            sheet_data(f)
            f.write(b"</sheetData></worksheet>")
        if shared:
            with z.open("xl/sharedStrings.xml", "w", force_zip64=True) as f:
                f.write(f'<sst xmlns="{MAIN}">'.encode())
                shared(f)
                f.write(b"</sst>")


def repeat(f, piece, total):
    block = piece * (MB // len(piece))
    written = 0
    while written + len(block) <= total:
        f.write(block)
        written += len(block)
    f.write(piece * ((total - written) // len(piece)))


def ods(path, table):
    ns = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("mimetype", "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", f'<office:document-content {ns}><office:body><office:spreadsheet>'
                                  f'<table:table table:name="S">{table}</table:table>'
                                  '</office:spreadsheet></office:body></office:document-content>')


def cases(d, rows):
    def big_shared(path):
        write_xlsx(path, lambda f: f.write(b'<row r="1"><c r="A1" t="s"><v>0</v></c></row>'),
                   lambda f: (f.write(b"<si><t>"), repeat(f, b"a", 512 * MB), f.write(b"</t></si>")))

    def big_inline(path):
        def data(f):
            f.write(b'<row r="1"><c r="A1" t="inlineStr"><is><t>')
            repeat(f, b"a", 256 * MB)
            f.write(b"</t></is></c></row>")
        write_xlsx(path, data)

    def spaces(path):
        runs = '<text:s text:c="30000"/>' * 35791
        ods(path, f'<table:table-row><table:table-cell office:value-type="string"><text:p>{runs}x'
                  '</text:p></table:table-cell></table:table-row>')

    def repeated_row(path):
        ods(path, f'<table:table-row table:number-rows-repeated="{rows}"><table:table-cell '
                  'office:value-type="string"><text:p>x<text:s text:c="30000"/><text:s text:c="2766"/>x'
                  '</text:p></table:table-cell></table:table-row>')

    def named_by_many(path):
        cells = "".join(f'<row r="{r}"><c r="A{r}" t="s"><v>0</v></c></row>' for r in range(1, 2001))
        write_xlsx(path, lambda f: f.write(cells.encode()),
                   lambda f: (f.write(b"<si><t>"), repeat(f, b"a", 1_000_000), f.write(b"</t></si>")))

    return [("one shared string of 512 MB", "shared.xlsx", big_shared),
            ("an inline string of 256 MB", "inline.xlsx", big_inline),
            ("an ods paragraph of 30,000-space runs (1 GB)", "spaces.ods", spaces),
            (f"an ods row of 32,768 characters repeated {rows:,} times", "repeated.ods", repeated_row),
            ("a shared string of 1,000,000 characters named by 2,000 cells", "named.xlsx", named_by_many)]


def peak_kb(library_dir, classes, path):
    command = (f"ulimit -v {8 * MB}; exec /usr/bin/time -f %M java -Xmx4g -Djava.library.path={library_dir} "
               f"-cp {classes} ReadBench {path}")
    done = subprocess.run(["bash", "-c", command], capture_output=True, text=True)
    lines = done.stderr.strip().splitlines()
    outcome = done.stdout.strip() or next((l for l in lines if "Exception" in l or "Error" in l), "failed")
    return int(lines[-1]), outcome[:160]


def main():
    library_dir, classes = sys.argv[1], sys.argv[2]
    rows = int(sys.argv[3]) if len(sys.argv) > 3 else 1_048_575
    with tempfile.TemporaryDirectory() as d:
        idle = os.path.join(d, "idle.xlsx")
        write_xlsx(idle, lambda f: f.write(b'<row r="1"><c r="A1"><v>1</v></c></row>'))
        idle_kb, _ = peak_kb(library_dir, classes, idle)
        print(f"idle JVM: {idle_kb / 1024:.0f} MB")
        for name, file, write in cases(d, rows):
            path = os.path.join(d, file)
            write(path)
            kb, outcome = peak_kb(library_dir, classes, path)
            print(f"{name} ({os.path.getsize(path):,} bytes): {(kb - idle_kb) / 1024:+.0f} MB; {outcome}")
            os.remove(path)


if __name__ == "__main__":
    main()
