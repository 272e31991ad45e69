import json
import logging
import os
import stat
import subprocess

import pytest

from zentra_ts_libs.deps.drell.utils import archive_download as ad

MOD = "zentra_ts_libs.deps.drell.utils.archive_download"

FAKE_PIP = r'''#!/usr/bin/python3
import json, os, sys
args = sys.argv[1:]
target = args[args.index("-d") + 1]
with open(os.environ["FAKE_PIP_LOG"], "w") as f:
    json.dump({"args": args, "extra": os.environ.get("PIP_EXTRA_INDEX_URL")}, f)
mode = os.environ["FAKE_PIP_MODE"]
if mode == "fail":
    print("Looking in indexes: https://pypi.test/simple, " + os.environ.get("PIP_EXTRA_INDEX_URL", ""))
    sys.stderr.write("ERROR: no matching distribution\n")
    sys.exit(1)
names = {"one": ["pkg-1.0.tar.gz"], "none": [], "two": ["a.tar.gz", "b.tar.gz"]}.get(mode, [])
for n in names:
    with open(os.path.join(target, n), "w") as f:
        f.write("archive")
if mode == "empty":
    open(os.path.join(target, "pkg.tar.gz"), "w").close()
if mode == "link":
    os.symlink("/etc/hostname", os.path.join(target, "pkg.tar.gz"))
if mode == "dir":
    os.mkdir(os.path.join(target, "pkg"))
'''


@pytest.fixture
def pip(tmp_path, monkeypatch):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    exe = bindir / "pip"
    exe.write_text(FAKE_PIP)
    exe.chmod(exe.stat().st_mode | stat.S_IEXEC)
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ['PATH']}")
    log = tmp_path / "pip.json"
    monkeypatch.setenv("FAKE_PIP_LOG", str(log))
    monkeypatch.setenv("FAKE_PIP_MODE", "one")
    monkeypatch.delenv("PIP_EXTRA_INDEX_URL", raising=False)
    return lambda: json.loads(log.read_text())


@pytest.fixture
def runs(monkeypatch):
    """A replaced subprocess.run: records the call and succeeds after writing one archive."""
    calls = []

    def run(argv, **kw):
        calls.append((argv, kw))
        d = argv[argv.index("-d") + 1]
        open(os.path.join(d, "p.tar.gz"), "w").write("x")
        return subprocess.CompletedProcess(argv, 0, b"", b"")
    monkeypatch.setattr(subprocess, "run", run)
    return calls


def logged(caplog):
    return [r.getMessage() for r in caplog.records if r.name == MOD]


@pytest.mark.parametrize("url, key, source_only, extra", [
    ("https://idx.test/simple", "K3Y", True, ["--no-binary", ":all:", "--extra-index-url", "https://idx.test/simple/***"]),
    (None, None, False, []),
    ("https://idx.test/simple", "", True, ["--no-binary", ":all:"]),
    ("", "K3Y", False, []),
    (None, "K3Y", 0, []),
])
def test_argument_table(runs, caplog, url, key, source_only, extra):
    with caplog.at_level(logging.INFO, logger=MOD):
        rc, path = ad.download_archive("pkg", "==1.0", url, key, source_only)
    (argv, kw), = runs
    d = argv[3]
    shown = ["pip", "download", "-d", d, "--timeout", "60"] + extra + ["pkg==1.0", "--no-deps"]
    assert logged(caplog) == ["calling pip main with args " + " ".join(shown)]
    # the child gets the list without the extra index; the address with the key goes in its environment
    assert argv == [a for a in shown if a not in ("--extra-index-url", "https://idx.test/simple/***")]
    assert kw["stdout"] is subprocess.PIPE and kw["stderr"] is subprocess.PIPE and kw["check"] is True
    assert "shell" not in kw
    if extra[-1:] == ["https://idx.test/simple/***"]:
        assert kw["env"]["PIP_EXTRA_INDEX_URL"] == "https://idx.test/simple/K3Y"
        assert kw["env"]["PATH"] == os.environ["PATH"]
    else:
        assert "env" not in kw
    assert "K3Y" not in " ".join(argv) and rc == 0 and path == os.path.join(d, "p.tar.gz")


def test_empty_version_filter(runs):
    ad.download_archive("pkg", "", None, None, False)
    assert runs[0][0][-2:] == ["pkg", "--no-deps"]


def test_fake_installer_success(pip, capsys):
    rc, path = ad.download_archive("pkg", ">=1", "https://idx.test/s", "K3Y", True)
    assert rc == 0 and os.path.basename(path) == "pkg-1.0.tar.gz" and os.path.isfile(path)
    assert capsys.readouterr().out == f"pip downloaded {path} with return_code 0\n"
    seen = pip()
    assert seen["extra"] == "https://idx.test/s/K3Y" and "K3Y" not in " ".join(seen["args"])


@pytest.mark.parametrize("mode, count", [("none", 0), ("two", 2)])
def test_count_error(pip, monkeypatch, capsys, mode, count):
    monkeypatch.setenv("FAKE_PIP_MODE", mode)
    with pytest.raises(Exception, match=rf"^unexpected number \({count}\) of archives downloaded$"):
        ad.download_archive("pkg", "", None, None, False)
    assert capsys.readouterr().out == ""
    assert os.path.isdir(pip()["args"][2])  # the directory stays


@pytest.mark.parametrize("mode, why", [("link", "symbolic link"), ("empty", "is empty"), ("dir", "not a regular file")])
def test_bad_entry_refused(pip, monkeypatch, mode, why):
    monkeypatch.setenv("FAKE_PIP_MODE", mode)
    with pytest.raises(Exception, match=why) as info:
        ad.download_archive("pkg", "", None, None, False)
    assert "pkg" in str(info.value)


def test_failed_run_masks_the_key(pip, monkeypatch, capsys, caplog):
    monkeypatch.setenv("FAKE_PIP_MODE", "fail")
    with caplog.at_level(logging.INFO, logger=MOD), pytest.raises(subprocess.CalledProcessError) as info:
        ad.download_archive("pkg", "", "https://idx.test/s", "K3Y", False)
    err = info.value
    assert err.returncode == 1 and "https://idx.test/s/***" in err.cmd and "--extra-index-url" in err.cmd
    assert b"https://idx.test/s/***" in err.stdout and b"no matching" in err.stderr
    text = repr(err.cmd) + repr(err.stdout) + repr(err.stderr) + str(err) + " ".join(logged(caplog))
    assert "K3Y" not in text
    assert err.__cause__ is None and err.__context__ is None
    assert capsys.readouterr().out == ""


def test_option_like_name_refused(runs):
    with pytest.raises(ValueError, match="must not begin with '-'"):
        ad.download_archive("--index-url=https://evil.test", "", None, None, False)
    assert runs == []


def test_missing_installer(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        ad.download_archive("pkg", "", None, None, False)


def test_argument_count():
    with pytest.raises(TypeError):
        ad.download_archive("pkg", "", None, None)
