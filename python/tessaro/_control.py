"""The thread that owns an engine's backend objects.

The backend binds each engine and sink object to the thread that made it.
So that a program may use an :class:`~tessaro.Engine` from any thread (an
asyncio loop, a worker, a signal handler's thread), every backend call runs
on one control thread per engine, and the backend objects never leave it.
"""

from __future__ import annotations

import concurrent.futures
import queue
import threading
from collections.abc import Callable
from typing import Any, TypeVar

T = TypeVar("T")

_STOP = object()


class ControlThread:
    """Runs functions one at a time on a thread of its own."""

    def __init__(self, name: str) -> None:
        self._calls: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def call(self, function: Callable[[], T]) -> T:
        """Run ``function()`` on the control thread and return its result or
        raise its exception. Called on the control thread itself, it runs at
        once."""
        if threading.current_thread() is self._thread:
            return function()
        if not self._thread.is_alive():
            raise RuntimeError("the engine's control thread has ended")
        future: concurrent.futures.Future[T] = concurrent.futures.Future()
        self._calls.put((function, future))
        return future.result()

    def stop(self) -> None:
        """End the thread once the calls queued before this one have run."""
        if threading.current_thread() is self._thread:
            self._calls.put(_STOP)
            return
        self._calls.put(_STOP)
        self._thread.join()

    def _run(self) -> None:
        while True:
            item = self._calls.get()
            if item is _STOP:
                return
            function, future = item
            if not future.set_running_or_notify_cancel():
                continue
            try:
                result = function()
            except BaseException as error:  # handed to the caller, whatever it is
                future.set_exception(_without_frames(error))
            else:
                future.set_result(result)
            del item, function, future


def _without_frames(error: BaseException) -> BaseException:
    """The error without its tracebacks: their frames may hold backend
    objects, which must not be released on the caller's thread."""
    seen = set()
    link: BaseException | None = error
    while link is not None and id(link) not in seen:
        seen.add(id(link))
        link.__traceback__ = None
        link = link.__cause__ or link.__context__
    return error
