"""The step runner of the two Wine runs, e2e/e2e.py and installer/installer.py.

A run is a list of named steps, run in order until one fails. Each step's start, end and time
are printed as one line each, and the run ends with one summary line, which .ci/windows-tests.sh
shows and people read in CI's log:

  === e2e: fresh start
  === e2e: fresh start ok (1.2s)
  === e2e: quit FAILED (3.4s): not within 30s: the program ends
  === e2e: all steps passed (310.5s)        or   === e2e: FAILED: quit: Failed: ...

A step fails by raising Failed (through check or wait_for), or with an error of the system, of a
request or of a program it ran; anything else is a fault of the run itself and ends it with its
traceback, after the run's clean-up.
"""

import http.client
import subprocess
import time


class Failed(Exception):
    """A check that did not hold; its message says what was wanted and what was found."""


def check(condition, message):
    if not condition:
        raise Failed(message)


def wait_for(predicate, seconds, what):
    """Polls predicate until it gives a true value, which is returned, or the time is up."""
    deadline = time.monotonic() + seconds
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except (OSError, ValueError, http.client.HTTPException) as e:
            last_error = e
        if time.monotonic() > deadline:
            extra = f" (last error: {last_error})" if last_error else ""
            raise Failed(f"not within {seconds}s: {what}{extra}")
        time.sleep(0.25)


# What a step fails with, rather than the run: a check, the system, a request, a program it ran.
STEP_FAILURES = (Failed, OSError, ValueError, KeyError, subprocess.SubprocessError,
                 http.client.HTTPException)


def run_steps(label, steps, dump, end, starting=None):
    """Runs steps, a list of (name, function), in order until one fails; then dump() prints
    what the run found. end() ends what the run started, whatever happened; starting(name),
    when given, is told of each step before it runs. Gives the run's exit code: 0 when every
    step passed, 1 otherwise."""
    failed = None
    total = time.monotonic()
    try:
        for name, step in steps:
            t = time.monotonic()
            print(f"=== {label}: {name}", flush=True)
            if starting:
                starting(name)
            try:
                step()
            except STEP_FAILURES as e:
                failed = f"{name}: {type(e).__name__}: {e}"
                print(f"=== {label}: {name} FAILED ({time.monotonic() - t:.1f}s): {e}",
                      flush=True)
                dump()
                break
            print(f"=== {label}: {name} ok ({time.monotonic() - t:.1f}s)", flush=True)
    finally:
        end()
    print(f"=== {label}: {'FAILED: ' + failed if failed else 'all steps passed'} "
          f"({time.monotonic() - total:.1f}s)", flush=True)
    return 1 if failed else 0
