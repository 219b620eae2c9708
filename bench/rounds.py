"""Timing shared by the benchmarks: a zarn query and its Embree reference run
in alternating rounds within one process (Embree, zarn, Embree, zarn, ...),
each figure the best of its own rounds. A busy machine slows both sides of a
round alike, so the ratio of the two bests holds where a single timing drifts.

A short Embree call would still find the quiet moments of a busy machine more
often than a long query does, so the Embree side of a round repeats its call
until it lasts about as long as the query's last round, and counts the time
per call: both sides of a round then see the load over the same span.

A ratio is speed against the Embree calls the query makes: the reference's
best time, scaled to the number of rtcIntersect1 / rtcOccluded1 calls the
query makes, over the query's best time (1.00x = as fast as Embree; 0.50x =
twice Embree's time).

Every script ends with `Table.print()`: one line per query form, so a later
run can fill bench/README.md from it.
"""
import time
from typing import Callable, NamedTuple, Optional

import drjit as dr
import numpy as np


class Step:
    """A timed callable. `setup` runs untimed before every timed call (a
    fresh primal before a backward pass); with `self_timed` the callable
    returns its own seconds (a build timed inside the call)."""

    def __init__(self, run: Callable, setup: Optional[Callable] = None, self_timed: bool = False):
        self.run, self.setup, self.self_timed = run, setup, self_timed

    def seconds(self, calls: int = 1) -> float:
        """Seconds per call of `calls` calls in a row."""
        if self.setup is not None:
            assert calls == 1, "a step with a setup runs once a round"
            self.setup()
        dr.sync_thread()
        start = time.perf_counter()
        own = 0.0
        for _ in range(calls):
            out = self.run()
            if self.self_timed:
                own += float(out)
        dr.sync_thread()
        elapsed = time.perf_counter() - start
        return (own if self.self_timed else elapsed) / calls


class Timing(NamedTuple):
    best: float
    median: float


def _step(x) -> Step:
    return x if isinstance(x, Step) else Step(x)


def alternate(steps, rounds: int):
    """Timings of `steps` (callables or Steps), each warmed up once (kernels
    compile, caches fill), then timed once per round, the rounds running the
    steps in the given order."""
    steps = [_step(s) for s in steps]
    for s in steps:
        s.seconds()
    times = [[] for _ in steps]
    for _ in range(max(1, rounds)):
        for s, t in zip(steps, times):
            t.append(s.seconds())
    return [Timing(min(t), float(np.median(t))) for t in times]


MAX_CALLS = 64


def versus(embree, query, rounds: int):
    """(Embree timing per call, query timing) from alternating rounds of the
    two, the Embree side of each round lasting about as long as the query's
    previous round; `embree` None times the query alone."""
    if embree is None:
        return None, alternate([query], rounds)[0]
    embree, query = _step(embree), _step(query)
    embree.seconds()
    per_call = embree.seconds()
    last = query.seconds()  # the warm-up: an overestimate (kernels compile), corrected after round one
    ref, got = [], []
    for _ in range(max(1, rounds)):
        calls = int(min(MAX_CALLS, max(1, round(last / max(per_call, 1e-9)))))
        per_call = embree.seconds(calls)
        ref.append(per_call)
        last = query.seconds()
        got.append(last)
    return Timing(min(ref), float(np.median(ref))), Timing(min(got), float(np.median(got)))


def ratio(reference: Optional[Timing], timing: Timing, calls: float = 1.0) -> Optional[float]:
    """Speed against Embree: the reference's best scaled to `calls` times the
    reference run's Embree calls, over the query's best."""
    if reference is None:
        return None
    return reference.best * calls / timing.best


def _rate(per_second: float) -> str:
    for scale, suffix in ((1e6, "M"), (1e3, "k")):
        if per_second >= scale:
            return "%.2f%s" % (per_second / scale, suffix)
    return "%.1f" % per_second


class Table:
    """The final table of a script: one line per query form with its rate,
    its Embree reference and its ratio."""

    def __init__(self, title: str, unit: str, rounds: int, reference: Optional[str] = None,
                 how: str = "alternating rounds"):
        self.title, self.unit, self.rounds, self.reference, self.how = title, unit, rounds, reference, how
        self.rows = []
        self.references = {}  # label -> ([Timing], count)

    def add(self, label: str, timing: Optional[Timing], count: Optional[float] = None,
            speed: Optional[float] = None, note: str = "", reference=None):
        """A query form: `count` items in `timing`; `speed` its ratio to
        Embree (None: no ratio); a `timing` None is a form that did not run
        (`note` says why). `reference` (label, Timing, count) is the Embree
        run the ratio came from: the table opens with each reference's best
        over all its rounds."""
        self.rows.append((label, timing, count, speed, note))
        if reference is not None and reference[1] is not None:
            ref_label, ref_timing, ref_count = reference
            self.references.setdefault(ref_label, ([], ref_count))[0].append(ref_timing)

    def print(self):
        print()
        print("== %s: best of %d %s ==" % (self.title, self.rounds, self.how))
        if self.reference:
            print("   vs Embree: speed against %s (1.00x = Embree's speed, 0.50x = twice its time), each"
                  % self.reference)
            print("   ratio from the Embree rounds that alternated with that query; a reference row is Embree's"
                  " best over all its rounds")
        print("%-48s %10s %10s %12s %10s  %s" % ("query", "best ms", "median ms", "%s/s" % self.unit,
                                                 "vs Embree", ""))
        refs = [(label, Timing(min(t.best for t in ts), float(np.median([t.median for t in ts]))), count, 1.0,
                 "reference") for label, (ts, count) in self.references.items()]
        for label, timing, count, speed, note in refs + self.rows:
            if timing is None:
                print("%-48s %10s %10s %12s %10s  %s" % (label, "-", "-", "-", "-", note))
                continue
            rate = _rate(count / timing.best) if count else "-"
            print("%-48s %10.2f %10.2f %12s %10s  %s"
                  % (label, timing.best * 1e3, timing.median * 1e3, rate,
                     "-" if speed is None else "%.2fx" % speed, note))
