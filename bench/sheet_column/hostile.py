"""Writes the small workbooks that once expanded to gigabytes and measures the peak memory of a
JVM reading each with readExcel, over the peak of a JVM reading a one-cell workbook, and the time
the JVM takes (the idle JVM's time is printed too).

  /usr/bin/python3 hostile.py LIBRARY_DIR CLASSES [ROWS_OF_THE_REPEATED_ODS_ROW [FILE...]]

FILE names the cases to run ("record.xlsb", ...); all of them when none is given.

Each JVM runs with -Xmx4g under an 8 GB address-space cap (ulimit -v), so a reader that asks for
more fails with bad_alloc instead of taking the shared machine's memory.
"""

import os
import struct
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


def varint(value):
    out = bytearray()
    while True:
        low, value = value & 0x7F, value >> 7
        out.append(low | 0x80 if value else low)
        if not value:
            return bytes(out)


def record(kind, payload=b"", size=None):
    """An xlsb record; `size` declares a payload that the caller writes after it."""
    return varint(kind) + varint(len(payload) if size is None else size) + payload


def wide(text):
    units = text.encode("utf-16-le")
    return struct.pack("<I", len(units) // 2) + units


def write_xlsb(path, sheet_records, shared=None):
    """A minimal xlsb; each of `sheet_records` and `shared` writes records to a stream."""
    rels = f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.bin"/>'
    if shared:
        rels += f'<Relationship Id="rId2" Type="{REL}/sharedStrings" Target="sharedStrings.bin"/>'
    workbook = record(131) + record(156, struct.pack("<II", 0, 1) + wide("rId1") + wide("S")) + record(132)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("_rels/.rels", f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" '
                                  f'Type="{REL}/officeDocument" Target="xl/workbook.bin"/></Relationships>')
        z.writestr("xl/workbook.bin", workbook)
        z.writestr("xl/_rels/workbook.bin.rels", f'<Relationships xmlns="{PKG}">{rels}</Relationships>')
        with z.open("xl/worksheets/sheet1.bin", "w", force_zip64=True) as f:
            f.write(record(129) + record(145))
            sheet_records(f)
            f.write(record(146) + record(130))
        if shared:
            with z.open("xl/sharedStrings.bin", "w", force_zip64=True) as f:
                shared(f)


def xlsb_row(row):
    return record(0, struct.pack("<IIHBB", row, 0, 0, 0, 0))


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

    def big_record(path):
        units = 100_000_000
        write_xlsb(path, lambda f: (f.write(xlsb_row(0) + record(6, struct.pack("<III", 0, 0, units),
                                                                  size=12 + 2 * units)),
                                    repeat(f, "a".encode("utf-16-le"), 2 * units)))

    # Each string a little under the limit of 262,144 bytes, told apart by its start.
    many = 2000
    def item(i):
        return f"s{i} " + "a" * (256 * 1024 - 16)

    def many_shared(path):
        def shared(f):
            for i in range(many):
                f.write(f"<si><t>{item(i)}</t></si>".encode())
        write_xlsx(path, lambda f: f.write(b'<row r="1"><c r="A1" t="s"><v>1234</v></c></row>'), shared)

    def many_shared_xlsb(path):
        def shared(f):
            f.write(record(159, struct.pack("<II", many, many)))
            for i in range(many):
                f.write(record(19, b"\0" + wide(item(i))))
            f.write(record(160))
        write_xlsb(path, lambda f: f.write(xlsb_row(0) + record(7, struct.pack("<III", 0, 0, 1234))), shared)

    def huge_value(path):
        ods(path, '<table:table-row><table:table-cell office:value-type="string" office:string-value="'
                  + "a" * 200_000_000 + '"><text:p>x</text:p></table:table-cell></table:table-row>')

    def huge_attribute(path):
        def data(f):
            f.write(b'<row r="1"><c r="A1" unknown="')
            repeat(f, b"a", 200_000_000)
            f.write(b'"><v>1</v></c></row>')
        write_xlsx(path, data)

    return [("one shared string of 512 MB", "shared.xlsx", big_shared),
            ("an inline string of 256 MB", "inline.xlsx", big_inline),
            ("an ods paragraph of 30,000-space runs (1 GB)", "spaces.ods", spaces),
            (f"an ods row of 32,768 characters repeated {rows:,} times", "repeated.ods", repeated_row),
            ("a shared string of 1,000,000 characters named by 2,000 cells", "named.xlsx", named_by_many),
            ("an xlsb string cell record of 200 MB", "record.xlsb", big_record),
            (f"{many:,} shared strings of 256 KiB, A1 naming one", "many.xlsx", many_shared),
            (f"{many:,} xlsb shared strings of 256 KiB, A1 naming one", "many.xlsb", many_shared_xlsb),
            ("an ods cell whose office:string-value is 200 MB", "value.ods", huge_value),
            ("an xlsx cell with an unknown attribute of 200 MB", "attribute.xlsx", huge_attribute)]


def peak_kb(library_dir, classes, path):
    """The JVM's peak resident memory in KiB, its time in seconds, and what it printed."""
    command = (f"ulimit -v {8 * MB}; exec /usr/bin/time -f '%M %e' java -Xmx4g -Djava.library.path={library_dir} "
               f"-cp {classes} ReadBench {path}")
    done = subprocess.run(["bash", "-c", command], capture_output=True, text=True)
    lines = done.stderr.strip().splitlines()
    outcome = done.stdout.strip() or next((l for l in lines if "Exception" in l or "Error" in l), "failed")
    kb, seconds = lines[-1].split()
    return int(kb), float(seconds), outcome[:160]


def main():
    library_dir, classes = sys.argv[1], sys.argv[2]
    rows = int(sys.argv[3]) if len(sys.argv) > 3 else 1_048_575
    with tempfile.TemporaryDirectory() as d:
        idle = os.path.join(d, "idle.xlsx")
        write_xlsx(idle, lambda f: f.write(b'<row r="1"><c r="A1"><v>1</v></c></row>'))
        idle_kb, idle_seconds, _ = peak_kb(library_dir, classes, idle)
        print(f"idle JVM: {idle_kb / 1024:.0f} MB, {idle_seconds:.2f} s")
        only = sys.argv[4:]
        for name, file, write in cases(d, rows):
            if only and file not in only:
                continue
            path = os.path.join(d, file)
            write(path)
            kb, seconds, outcome = peak_kb(library_dir, classes, path)
            print(f"{name} ({os.path.getsize(path):,} bytes): {(kb - idle_kb) / 1024:+.0f} MB, {seconds:.2f} s; "
                  f"{outcome}")
            os.remove(path)


if __name__ == "__main__":
    main()
