"""The GIL is let go and taken back one way: zp::WithoutGil, zp::WithGil and the pair under them
(src/zentra/py/gil.hpp), which keep a thread that comes back while the interpreter ends from taking
it (CPython 3.11 would end the thread there with pthread_exit, whose unwind aborts the program).

So no other source of the package (the modules, the shared code, the launchers, the test modules)
lets the GIL go or takes it itself: no pybind11 guard (`gil_scoped_release`, `gil_scoped_acquire`, a
`call_guard`, which holds one), and no call of the C API that does (`PyEval_SaveThread`,
`PyEval_RestoreThread`, `PyGILState_Ensure`, the `Py_BEGIN_ALLOW_THREADS` family, ...).
"""
import os

from cpp_source import cpp_files, tokens

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
THE_ONE_WAY = {os.path.join("src", "zentra", "py", "gil.cpp"), os.path.join("src", "zentra", "py", "gil.hpp")}
OTHER_WAYS = {
    "gil_scoped_release", "gil_scoped_acquire", "call_guard",
    "PyEval_SaveThread", "PyEval_RestoreThread", "PyEval_AcquireThread", "PyEval_ReleaseThread",
    "PyEval_AcquireLock", "PyEval_ReleaseLock", "PyGILState_Ensure", "PyGILState_Release",
    "Py_BEGIN_ALLOW_THREADS", "Py_END_ALLOW_THREADS", "Py_BLOCK_THREADS", "Py_UNBLOCK_THREADS",
}


def test_every_release_and_take_of_the_gil_goes_the_one_way():
    found, scanned = [], 0
    for top in ("src", os.path.join("tests", "modules"), os.path.join("tests", "preload")):
        for path, _ in cpp_files(os.path.join(ROOT, top)):
            relative = os.path.relpath(path, ROOT)
            if relative in THE_ONE_WAY:
                continue
            scanned += 1
            with open(path, encoding="utf-8") as f:
                text = f.read()
            found += [f"{relative}:{t.line}: {t.value}" for t in tokens(text)
                      if t.kind == "ident" and t.value in OTHER_WAYS]
    assert scanned > 100
    assert found == [], "\n".join(found)
