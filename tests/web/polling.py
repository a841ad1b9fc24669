"""Waiting for a condition in the web tests and their clients: a bounded poll
instead of a sleep that guesses how long something takes."""

import asyncio
import inspect
import time


def _timed_out(what, limit):
    return AssertionError("timed out after %gs waiting for %s" % (limit, what() if callable(what) else what))


def eventually(cond, what, limit=10.0, poll=0.01):
    """Asks cond() every `poll` seconds until it gives a true value, and
    returns that value. After `limit` seconds raises AssertionError naming
    `what`: a string, or a function giving one when the wait fails."""
    end = time.monotonic() + limit
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            raise _timed_out(what, limit)
        time.sleep(poll)


async def eventually_async(cond, what, limit=10.0, poll=0.01):
    """As eventually, inside a coroutine: cond may be a coroutine function,
    and the waits leave the event loop running."""
    end = time.monotonic() + limit
    while True:
        value = cond()
        if inspect.isawaitable(value):
            value = await value
        if value:
            return value
        if time.monotonic() > end:
            raise _timed_out(what, limit)
        await asyncio.sleep(poll)
