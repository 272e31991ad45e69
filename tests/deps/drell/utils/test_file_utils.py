import os
import pathlib
import tempfile

import pytest

from zentra_ts_libs.deps.drell.utils.file_utils import gettempdir, possibly_unsafe_join


def test_gettempdir():
    assert gettempdir() == tempfile.gettempdir() and isinstance(gettempdir(), str)


@pytest.mark.parametrize("name", ["alice", "a.b", "..x", "x..", "with space", "back\\slash", "élan"])
def test_join_of_one_component(tmp_path, name):
    for directory in (str(tmp_path), tmp_path):
        out = possibly_unsafe_join(directory, name)
        assert out == os.path.join(str(tmp_path), name) and os.path.dirname(out) == str(tmp_path)


@pytest.mark.parametrize(
    "name, why",
    [
        (".", r"'\.' or '\.\.'"),
        ("..", r"'\.' or '\.\.'"),
        ("../x", "path separator"),
        ("a/b", "path separator"),
        ("x/..", "path separator"),
        ("/etc", "path separator"),
        (pathlib.PurePosixPath("/abs"), "path separator"),
    ],
)
def test_names_that_leave_the_directory_are_refused(name, why):
    with pytest.raises(ValueError, match="^Refusing to join .* to a directory: .*" + why):
        possibly_unsafe_join("/tmp", name)


def test_empty_name_is_the_directory_itself(tmp_path):
    # an empty user name gives the temporary directory itself, which stays inside it
    assert possibly_unsafe_join(str(tmp_path), "") == os.path.join(str(tmp_path), "")


def test_non_text_arguments():
    with pytest.raises(TypeError):
        possibly_unsafe_join("/tmp", 5)
    with pytest.raises(TypeError):
        possibly_unsafe_join(b"/tmp", b"x")
