"""Stand-ins that behave as the faults the package-wide fuzz test looks for, to check its verdicts."""
import os
import signal
import time


def returns(x):
    return x


def raises_value_error(x):
    raise ValueError("bad value")


def crashes(x):
    os.kill(os.getpid(), signal.SIGSEGV)


def raises_system_error(x):
    raise SystemError("<built-in function isinstance> returned a result with an exception set")


def raises_from_system_error(x):
    try:
        raise SystemError("error return without exception set")
    except SystemError as e:
        raise ValueError("could not read the value") from e


def raises_cast_error(x):
    raise RuntimeError("Unable to cast Python instance to C++ type (#define PYBIND11_DETAILED_ERROR_MESSAGES or "
                       "compile in debug mode for details)")


def raises_without_error(x):
    """A C++ error thrown on as a Python error that nothing set (numpy's, cleared by pybind11's ensure)."""
    raise RuntimeError("Internal error: pybind11::error_already_set called while Python error indicator not set.")


def raises_raw_conversion(x):
    """An infinity that reached int() unchecked."""
    return int(float("inf"))


def runs_on(x):
    """A loop that Ctrl-C stops."""
    while True:
        time.sleep(0.01)


def runs_on_deaf(x):
    """A loop that Ctrl-C does not reach, as a C++ loop that never returns to the interpreter."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    while True:
        time.sleep(0.01)


def allocates(x):
    return bytearray(x)


def swallows(x):
    """A conversion whose every error falls back to a default, a Ctrl-C among them."""
    try:
        return int(x)
    except BaseException:
        return 0


def renames(x):
    """A conversion whose every error becomes a TypeError."""
    try:
        return float(x)
    except BaseException:
        raise TypeError("x must be a number") from None


def converts(x):
    return float(x)


def ignores(x):
    """A call that never reads its value."""
    return None
