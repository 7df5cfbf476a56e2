"""DOCX composition through convertDocx, read back with python-docx."""

import os
import struct
import sys
import tempfile
import unittest
import zlib

import docx

sys.path.insert(0, os.path.dirname(__file__))
import jvm  # noqa: E402

PANIC = "throw java.lang.RuntimeException Native panic"


def document(path):
    return docx.Document(path)


def embeds(doc):
    """The relationship ids of the inline pictures, in body order."""
    return [shape._inline.graphic.graphicData.pic.blipFill.blip.embed for shape in doc.inline_shapes]


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_declaring_the_cap(bit_depth):
    """74 bytes: an RGBA PNG declaring 16384 x 16384 whose image data ends inside its first row."""
    row = b"\0" + bytes(16384 * 4 * bit_depth // 8)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16384, 16384, bit_depth, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row, 9)[:17]) + chunk(b"IEND", b""))


def jpeg_declaring_the_cap():
    """171 bytes: a CMYK JPEG declaring 16384 x 16384 whose scan holds no data."""
    def segment(marker, body):
        return b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body
    one_code = bytes([1] + [0] * 15) + b"\0"
    return (b"\xff\xd8" + segment(0xEE, b"Adobe" + struct.pack(">HHHB", 100, 0, 0, 0))
            + segment(0xDB, b"\0" + bytes([1] * 64))
            + segment(0xC0, struct.pack(">BHHB", 8, 16384, 16384, 4) + b"".join(bytes([i, 0x11, 0]) for i in range(1, 5)))
            + segment(0xC4, b"\x00" + one_code) + segment(0xC4, b"\x10" + one_code)
            + segment(0xDA, bytes([4]) + b"".join(bytes([i, 0]) for i in range(1, 5)) + b"\x00\x3f\x00")
            + b"\xff\xd9")


class ConvertDocx(jvm.ProbeTest):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        d = cls.dir = cls.folder.name
        jvm.write_png(os.path.join(d, "a.png"), 100, 50)
        jvm.write_png(os.path.join(d, "b.png"), 3, 7)
        with open(os.path.join(d, "not-image.txt"), "w") as f:
            f.write("plain text, no picture")
        open(os.path.join(d, "empty.png"), "wb").close()
        with open(os.path.join(d, "kept.docx"), "wb") as f:
            f.write(b"an earlier file")
        for name, data in [("declared-png.png", png_declaring_the_cap(8)), ("declared-png16.png", png_declaring_the_cap(16)),
                           ("declared-jpeg.jpg", jpeg_declaring_the_cap())]:
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        stdout, cls.stderr = jvm.run_java("Probe", "docx", d)
        cls.cases = jvm.parse_cases(stdout)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_numbers_continue_from_one_document_to_the_next(self):
        self.assertOutcome(self.cases["numbers-1"], "ret 0")
        self.assertOutcome(self.cases["numbers-2"], "ret 0")
        self.assertEqual(embeds(document(self.path("numbers-1.docx"))), ["rIdImage1", "rIdImage2"])
        self.assertEqual(embeds(document(self.path("numbers-2.docx"))), ["rIdImage3", "rIdImage4"])

    def test_pictures_come_first_in_order_then_the_text(self):
        self.assertOutcome(self.cases["order"], "ret 0")
        doc = document(self.path("order.docx"))
        # the null element, the missing file and the folder are skipped
        self.assertEqual([(s.width, s.height) for s in doc.inline_shapes], [(952500, 476250), (28575, 66675)])
        paragraphs = doc.paragraphs
        self.assertEqual(len(paragraphs), 3)
        self.assertEqual([p.text for p in paragraphs], ["", "", "after the pictures"])
        self.assertEqual(len(paragraphs[0]._p.xpath(".//pic:pic")), 1)
        self.assertEqual(len(paragraphs[1]._p.xpath(".//pic:pic")), 1)
        doc_pr_ids = [e.get("id") for e in doc.element.body.xpath(".//wp:docPr")]
        self.assertEqual(len(set(doc_pr_ids)), 2)

    def test_the_same_path_twice_gives_two_pictures(self):
        doc = document(self.path("twice.docx"))
        first, second = embeds(doc)
        self.assertNotEqual(first, second)
        parts = [doc.part.related_parts[e] for e in (first, second)]
        self.assertEqual(parts[0].blob, parts[1].blob)
        self.assertEqual(parts[0].content_type, "image/png")

    def test_text(self):
        table = [
            ("crlf", ["onetwo"]),
            ("spaces", ["  two  spaces  "]),
            ("entities", ["a & b < c > d \" e ' f"]),
            # the characters XML forbids are dropped; the tab stays
            ("control", ["abcd\tefghk"]),
            ("feeds", [""]),
            ("empty", []),
            ("unicode", ["山\U0001F600é"]),
        ]
        for name, paragraphs in table:
            with self.subTest(name):
                self.assertOutcome(self.cases["text-" + name], "ret 0")
                doc = document(self.path(f"text-{name}.docx"))
                self.assertEqual([p.text for p in doc.paragraphs], paragraphs)
                self.assertEqual(list(doc.inline_shapes), [])

    def test_undecodable_pictures_leave_an_existing_file_untouched(self):
        for name in ["not-image", "empty-image"]:
            self.assertOutcome(self.cases[name], PANIC)
        with open(self.path("kept.docx"), "rb") as f:
            self.assertEqual(f.read(), b"an earlier file")
        # and the three pictures declaring the largest size
        self.assertEqual(self.stderr.count("Should load image from memory."), 2 + 3)

    def test_pictures_declaring_the_largest_size_with_no_rows_are_undecodable(self):
        # libjpeg used to fill the missing rows with grey and the document was written
        for name in ["declared-png", "declared-png16", "declared-jpeg"]:
            with self.subTest(name):
                self.assertOutcome(self.cases[name], PANIC)
                self.assertFalse(os.path.exists(self.path(name + ".docx")))

    def test_an_output_that_cannot_be_created_answers_one(self):
        self.assertOutcome(self.cases["missing-folder"], "ret 1")
        self.assertOutcome(self.cases["output-is-folder"], "ret 1")
        self.assertFalse(os.path.exists(self.path("missing")))

    def test_null_arguments_are_a_panic(self):
        self.assertOutcome(self.cases["null-paths"], PANIC)
        self.assertOutcome(self.cases["null-output"], PANIC)
        self.assertFalse(os.path.exists(self.path("never.docx")))


if __name__ == "__main__":
    unittest.main()
