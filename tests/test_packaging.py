import importlib.metadata

import pytest


@pytest.fixture(scope="module")
def dist():
    try:
        return importlib.metadata.distribution("chat-directory-viewer")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the package is not installed (its files were copied in)")


def test_installed_copy_carries_its_licence(dist):
    assert dist.metadata["License-Expression"] == "MIT"
    assert dist.metadata.get_all("License-File") == ["LICENSE"]
    licence = [f for f in dist.files if f.name == "LICENSE"]
    assert len(licence) == 1
    assert licence[0].read_text().startswith("MIT License\n")

