"""The committed documents whose tables a program prints from the code,
against that program's output: docs/modbus-register-map.md (register-map-doc)
and docs/eip-reference.md (eip-reference-doc)."""

import difflib
import os
import shutil
import subprocess
from dataclasses import dataclass

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@dataclass(frozen=True)
class Document:
    path: str
    tool: str
    begin: str
    end: str
    row: str          # a row of the generated part
    changed_row: str  # the same row as a stale document would have it


DOCUMENTS = [
    Document("docs/modbus-register-map.md", "register-map-doc", "<!-- BEGIN generated register tables",
             "<!-- END generated register tables -->", "| 1500 | `ScaleDivisor` |", "| 1501 | `ScaleDivisor` |"),
    Document("docs/eip-reference.md", "eip-reference-doc", "<!-- BEGIN generated EtherNet/IP tables",
             "<!-- END generated EtherNet/IP tables -->", "| 9 | 0x0200 | `WeldStart` |",
             "| 10 | 0x0400 | `WeldStart` |"),
]
documents = pytest.mark.parametrize("doc", DOCUMENTS, ids=[d.tool for d in DOCUMENTS])


def generator(doc):
    path = os.path.join(os.environ.get("AM_BUILD_DIR", os.path.join(REPO, "build")), doc.tool)
    if not os.path.exists(path):
        pytest.fail(f"{path} is not built")
    return path


def generated(doc):
    result = subprocess.run([generator(doc)], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, f"{doc.tool} failed:\n{result.stderr}"
    return result.stdout


def split(doc, text):
    """(before, generated part with its marker lines, after) of a document."""
    begin = text.find(doc.begin)
    end = text.find(doc.end, begin)
    assert begin >= 0 and end >= 0, "the document has lost its generated-part markers"
    end = text.index("\n", end) + 1 if "\n" in text[end:] else len(text)
    return text[:begin], text[begin:end], text[end:]


def stale_diff(doc, document, expected):
    """The unified diff of the document's generated part against expected, empty when they agree."""
    return "".join(difflib.unified_diff(split(doc, document)[1].splitlines(True), expected.splitlines(True),
                                        doc.path, f"{doc.tool} output"))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


@documents
def test_document_matches_the_code(doc):
    diff = stale_diff(doc, read(os.path.join(REPO, doc.path)), generated(doc))
    if diff:
        pytest.fail(f"{doc.path} is out of date: run {generator(doc)} --update {doc.path} (from {REPO})\n"
                    + diff[:6000], pytrace=False)


@documents
def test_a_changed_row_is_reported_and_update_restores_it_leaving_the_prose(doc, tmp_path):
    before, part, after = split(doc, read(os.path.join(REPO, doc.path)))
    assert doc.row in part
    copy = tmp_path / "doc.md"
    copy.write_text(before + part.replace(doc.row, doc.changed_row) + after, encoding="utf-8")

    expected = generated(doc)
    diff = stale_diff(doc, copy.read_text(encoding="utf-8"), expected)
    assert f"-{doc.changed_row}" in diff and f"+{doc.row}" in diff

    result = subprocess.run([generator(doc), "--update", str(copy)], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert copy.read_text(encoding="utf-8") == before + expected + after


@documents
def test_update_refuses_a_document_without_markers(doc, tmp_path):
    copy = tmp_path / "doc.md"
    shutil.copy(os.path.join(REPO, doc.path), copy)
    text = copy.read_text(encoding="utf-8").replace(doc.end, "")
    copy.write_text(text, encoding="utf-8")
    result = subprocess.run([generator(doc), "--update", str(copy)], capture_output=True, text=True, timeout=30)
    assert result.returncode == 1 and "no generated part" in result.stderr
    assert copy.read_text(encoding="utf-8") == text
