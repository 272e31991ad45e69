"""The names a module defines, the ones it makes on first read included.

Several modules make classes, tables and library names only when they are first read (a module
`__getattr__` that lists them in `dir(module)`), so `vars(module)` alone misses them until some
code reads them.  Walkers over the package's classes read every such name once.
"""


def members(module):
    """{name: object} of `module`: its namespace, and every name `dir` lists that is made on first read.

    A name whose making fails for want of an optional library (ImportError, or the AttributeError
    raised from it that names the module that cannot be imported) is left out; any other error
    propagates, so a class that cannot be built is reported rather than skipped.
    """
    out = dict(vars(module))
    for name in dir(module):
        if name in out:
            continue
        try:
            out[name] = getattr(module, name)
        except ImportError:
            continue
        except AttributeError as e:
            if isinstance(e.__cause__, ImportError):
                continue
            raise
    return out
