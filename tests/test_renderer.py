"""One renderer: the command line's text and JSON and the server's answers write each name by
the same rule (escape_name), including names with control characters and bytes that are not
valid in the file system's encoding."""

import json
import os
import sys
from pathlib import Path

import pytest

from chat.ask_codebase.tools.directory_viewer import ListViewer
from chat.ask_codebase.tools.listing.kept import KeptListings, Roots
from chat.ask_codebase.tools.listing.pages import escape_name
from chat.ask_codebase.tools.listing.server import serve
from chat.ask_codebase.tools.view_directory import FilterSpec, PageSpec, make_listing

# name as bytes -> how the text writes it
NAMES = [
    (b"plain.py", "plain.py"),
    (b"back\\slash.py", "back\\slash.py"),  # nothing to escape: the backslash stays single
    (b"line\nbreak.py", "line\\nbreak.py"),
    (b"tab\t\\.py", "tab\\t\\\\.py"),  # escaped: the backslash doubles
    (b"del\x7f.py", "del\\x7f.py"),
    ("sep\u2028.py".encode(), "sep\\u2028.py"),
    (b"byte\xff.py", "byte\\xff.py"),
    (b"both\\\xfe.py", "both\\\\\\xfe.py"),
]
LINK, TARGET = b"link.py", b"gone\n\xfd"


@pytest.fixture
def odd_tree(tmp_path):
    root = tmp_path / "odd"
    root.mkdir()
    for name, _ in NAMES:
        with open(os.path.join(os.fsencode(root), name), "w"):
            pass
    os.symlink(TARGET, os.path.join(os.fsencode(root), LINK))
    return root


def test_text_and_json_write_each_name_by_one_rule(odd_tree):
    listing = make_listing(FilterSpec(root=str(odd_tree), ignored=True))
    text = listing.page(PageSpec()).text
    record = listing.page(PageSpec(format="json")).json
    items = {os.fsencode(item["path"]) if "path_bytes" not in item
             else bytes.fromhex(item["path_bytes"]): item for item in record["items"]}
    for name, written in NAMES:
        assert f"- `{written}`\n" in text, written
        assert escape_name(os.fsdecode(name)) == written
        item = items[name]
        if b"\xff" in name or b"\xfe" in name:  # undecodable: escaped text and the bytes
            assert item["path"] == written and item["path_bytes"] == name.hex()
        else:  # exact: JSON escapes what needs it
            assert item["path"] == os.fsdecode(name) and "path_bytes" not in item
    assert "- `link.py -> gone\\n\\xfd` (broken link)\n" in text
    # an undecodable target is written whole as the text writes it
    assert items[LINK]["link"] == "gone\\n\\xfd" and items[LINK]["broken"] is True
    json.dumps(record, ensure_ascii=False).encode("utf-8")  # no lone surrogate is left
    text.encode("ascii")  # nor anything a plain stream cannot write


def test_the_server_answers_with_the_same_text_and_object(odd_tree):
    pytest.importorskip("mcp")
    roots = Roots([str(odd_tree)])
    answer = serve(roots, KeptListings(), {"ignored": True, "page_size": 3, "page": 2})
    listing = make_listing(FilterSpec(root=str(roots.paths[0]), ignored=True))
    assert not answer.is_error
    # the same page, its advice in the tool's words
    assert answer.content[0].text == listing.page(PageSpec(page_size=3, page=2), "tool").text
    assert answer.structured_content == listing.page(
        PageSpec(page_size=3, page=2, format="json"), "tool").json
    refused = serve(roots, KeptListings(), {"path": "no\nsuch\udcff"})
    assert refused.is_error
    assert refused.content[0].text == "path 'no\\nsuch\\xff' does not exist"


def test_visualize_differs_only_on_undecodable_bytes(odd_tree):
    os.unlink(os.path.join(os.fsencode(odd_tree), LINK))  # visualize shows no link targets
    text = make_listing(FilterSpec(root=str(odd_tree), ignored=True, any_file=True)).page(
        PageSpec()).text
    native = ListViewer(str(odd_tree)).visualize()
    # visualize keeps the surrogate, and a backslash single in a name without a control
    # character; ours writes the byte as \xhh and doubles that name's backslashes
    undecodable = {b"byte\xff.py": "byte\udcff.py", b"both\\\xfe.py": "both\\\udcfe.py"}
    for name, written in NAMES:
        assert f"- `{written}`\n" in text
        assert f"- `{undecodable.get(name, written)}`\n" in native
    decodable = [line for line in native.splitlines()
                 if not any(s in line for s in undecodable.values())]
    assert set(decodable) <= set(text.splitlines())


@pytest.mark.skipif(sys.platform != "linux", reason="names as bytes need a POSIX file system")
def test_through_the_real_client(odd_tree):
    pytest.importorskip("mcp")
    import anyio
    from mcp import Client
    from mcp.client.stdio import StdioServerParameters

    params = StdioServerParameters(command=sys.executable,
                                   args=["-m", "chat.ask_codebase.tools.view_directory_mcp",
                                         str(odd_tree)], env=dict(os.environ))

    async def main():
        async with Client(params) as client:
            return (await client.call_tool("view_directory", {"ignored": True}),
                    await client.call_tool("view_directory", {"path": "tab\t\\"}))

    answer, refused = anyio.run(main)
    listing = make_listing(FilterSpec(root=str(Path(odd_tree).resolve()), ignored=True))
    # the server's answer to a request for no page: the fitted overview at its budget
    fitted = PageSpec(fit=True, max_tokens=4000)
    assert answer.content[0].text == listing.page(fitted, "tool", ".").text
    assert answer.structured_content == listing.page(fitted.replace(format="json"), "tool",
                                                     ".").json
    assert refused.is_error and refused.content[0].text == "path 'tab\\t\\\\' does not exist"
