"""Runs a reproducer that once crashed, hung or filled the memory of the interpreter in a
fresh child interpreter, so that a regression fails its own test instead of ending the
test run: a signal, a time-out or the child's memory limit shows up as a failure."""
import json
import resource
import subprocess
import sys

_RUNNER = """
import json, sys
code = sys.stdin.read()
try:
    exec(compile(code, "<reproducer>", "exec"), {"__name__": "__reproducer__"})
except BaseException as e:
    print(json.dumps([type(e).__name__, str(e)]))
else:
    print(json.dumps(None))
"""

# Far above what a reproducer needs, far below what an unbounded allocation takes.
MEMORY_LIMIT = 4 << 30


def _limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def raised_in_child(code, timeout=300):
    """(exception type name, message) of what `code` raised in a child interpreter, or None
    when it finished; a child ended by a signal (a crash) or past `timeout` seconds (a hang)
    fails the calling test."""
    try:
        done = subprocess.run([sys.executable, "-c", _RUNNER], input=code, capture_output=True, text=True,
                              timeout=timeout, preexec_fn=_limit_memory)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the reproducer did not finish within {timeout} s:\n{code}") from None
    assert done.returncode == 0, f"the child ended with status {done.returncode}:\n{code}\n{done.stderr[-3000:]}"
    result = json.loads(done.stdout.strip().splitlines()[-1])
    return None if result is None else tuple(result)
