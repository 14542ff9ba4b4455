"""docs/eip-reference.md against eip-reference-doc, which prints its tables from the EtherNet/IP code."""

import difflib
import os
import shutil
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOC = "docs/eip-reference.md"
BEGIN = "<!-- BEGIN generated EtherNet/IP tables"
END = "<!-- END generated EtherNet/IP tables -->"


def generator():
    path = os.path.join(os.environ.get("AM_BUILD_DIR", os.path.join(REPO, "build")), "eip-reference-doc")
    if not os.path.exists(path):
        pytest.fail(f"{path} is not built")
    return path


def generated():
    result = subprocess.run([generator()], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, f"eip-reference-doc failed:\n{result.stderr}"
    return result.stdout


def split(text):
    """(before, generated part with its marker lines, after) of a document."""
    begin = text.find(BEGIN)
    end = text.find(END, begin)
    assert begin >= 0 and end >= 0, "the document has lost its generated-part markers"
    end = text.index("\n", end) + 1 if "\n" in text[end:] else len(text)
    return text[:begin], text[begin:end], text[end:]


def stale_diff(document, expected):
    """The unified diff of the document's generated part against expected, empty when they agree."""
    return "".join(difflib.unified_diff(split(document)[1].splitlines(True), expected.splitlines(True),
                                        DOC, "eip-reference-doc output"))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def test_document_matches_the_code():
    diff = stale_diff(read(os.path.join(REPO, DOC)), generated())
    if diff:
        pytest.fail(f"{DOC} is out of date: run {generator()} --update {DOC} (from {REPO})\n" + diff[:6000],
                    pytrace=False)


def test_a_changed_bit_is_reported_and_update_restores_it_leaving_the_prose(tmp_path):
    original = read(os.path.join(REPO, DOC))
    before, part, after = split(original)
    row = "| 9 | 0x0200 | `WeldStart` |"
    assert row in part
    copy = tmp_path / "eip.md"
    copy.write_text(before + part.replace(row, "| 10 | 0x0400 | `WeldStart` |") + after, encoding="utf-8")

    expected = generated()
    diff = stale_diff(copy.read_text(encoding="utf-8"), expected)
    assert "-| 10 | 0x0400 | `WeldStart` |" in diff and "+| 9 | 0x0200 | `WeldStart` |" in diff

    result = subprocess.run([generator(), "--update", str(copy)], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert copy.read_text(encoding="utf-8") == before + expected + after


def test_update_refuses_a_document_without_markers(tmp_path):
    copy = tmp_path / "eip.md"
    shutil.copy(os.path.join(REPO, DOC), copy)
    text = copy.read_text(encoding="utf-8").replace(END, "")
    copy.write_text(text, encoding="utf-8")
    result = subprocess.run([generator(), "--update", str(copy)], capture_output=True, text=True, timeout=30)
    assert result.returncode == 1 and "no generated part" in result.stderr
    assert copy.read_text(encoding="utf-8") == text
