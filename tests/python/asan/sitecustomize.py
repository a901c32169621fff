"""Loaded by every Python process of the AddressSanitizer job (script/sanitize
puts this directory first on PYTHONPATH; it stands in for Debian's
sitecustomize, which only installs a crash reporter).

CPython and the third-party modules the tests import keep some objects until
the process ends. The leak check is told to skip what a thread allocates
while NumPy or SciPy modules are created and run at import, and while
CPython compiles code (3.11's compiler leaves some of its constant-cache
tuples behind). Our own modules are never inside either window, so every
leak of ours is still reported.

This skips by time window rather than by allocation stack: matching stacks
would need the slow unwinder (Debian's python3 has no frame pointers), which
makes the whole job about ten times slower.
"""

import builtins
import ctypes
import functools
import sys

_runtime = ctypes.CDLL(None)
_THIRD_PARTY = ("numpy", "scipy")


def _unchecked(call, *args, **kwargs):
    _runtime.__lsan_disable()
    try:
        return call(*args, **kwargs)
    finally:
        _runtime.__lsan_enable()


class _UncheckedLoader:
    """Delegates to a module's loader, with the leak check off while it runs."""

    def __init__(self, loader):
        self._loader = loader

    def __getattr__(self, name):
        return getattr(self._loader, name)

    def create_module(self, spec):
        return _unchecked(self._loader.create_module, spec)

    def exec_module(self, module):
        _unchecked(self._loader.exec_module, module)


class _ThirdPartyFinder:
    """Finds NumPy and SciPy modules through the other finders and wraps their loaders."""

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name.partition(".")[0] not in _THIRD_PARTY:
            return None
        for finder in sys.meta_path:
            if finder is cls or not hasattr(finder, "find_spec"):
                continue
            spec = finder.find_spec(name, path, target)
            if spec is not None:
                if spec.loader is not None:
                    spec.loader = _UncheckedLoader(spec.loader)
                return spec
        return None


def _install():
    if not hasattr(_runtime, "__lsan_disable"):
        return  # not under the sanitizer runtime: nothing to skip
    sys.meta_path.insert(0, _ThirdPartyFinder)
    builtins.compile = functools.wraps(builtins.compile)(functools.partial(_unchecked, builtins.compile))


_install()
