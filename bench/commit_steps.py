#!/usr/bin/env python3
"""Durability steps for spool commits, compared on one file system with a closed-loop load.

Each of S sessions writes a 1 KB file under a temporary name, hands it over and waits until it
is durable under its final name, then writes the next. The steps (all but "unsafe" make the
file's data durable before it gets its final name, as the server does):
  file      4 workers: fsync the file, rename, one folder fsync covers the renames meanwhile
  syncfs    group, pipelined: one syncfs makes the names of the group before durable and the
            data of the group that came in meanwhile; then that group is renamed
  fdatasync group: 8 threads fdatasync the group's files, rename them, one folder fsync
  eager     32 workers: fdatasync the file at once, rename, one folder fsync covers the renames
  split     group: one syncfs for the data of the files handed over meanwhile on one thread, then
            rename and one folder fsync for the names on another, the two overlapping
  unsafe    group: rename, then one syncfs (a crash can leave a final name without its data)
With --writer MB/s another process writes that much to the same file system without syncing
(a build, a log), which syncfs has to flush too.

    bench/commit_steps.py [--dir DIR] [--seconds 5] [--sessions 30] [--writer 0] [STEP ...]
Prints one line per step: files/s, p50/p99 ms from hand-over to durable, files per durable step,
the time of one durable step (the sync call; for fdatasync the whole group) and of creating a file.
"""
import argparse
import ctypes
import os
import queue
import shutil
import statistics
import subprocess
import sys
import threading
import time

libc = ctypes.CDLL("libc.so.6", use_errno=True)
BODY = b"x" * 1000 + b"\r\n" * 12


def syncfs(fd):
    if libc.syncfs(fd) != 0:
        raise OSError(ctypes.get_errno(), "syncfs")


def timed(step, call, *args):
    t = time.monotonic()
    call(*args)
    step.step_times.append(time.monotonic() - t)


class Step:
    def __init__(self, folder):
        self.folder = folder
        self.dirfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        self.jobs = queue.Queue()
        self.steps = 0
        self.step_times = []  # seconds each durable step (the sync call) took
        self.stopping = False

    def submit(self, job):  # job: [fd, temp, final, event]
        self.jobs.put(job)

    def take_all(self, block):
        out = []
        try:
            out.append(self.jobs.get(block, 0.1))
            while True:
                out.append(self.jobs.get_nowait())
        except queue.Empty:
            pass
        return out

    def done(self, job):
        os.close(job[0])
        job[3].set()

    def stop(self):
        self.stopping = True
        for t in getattr(self, "threads", []):
            t.join()
        os.close(self.dirfd)


class FileStep(Step):
    def __init__(self, folder, workers=4, data_sync=os.fsync):
        self.data_sync = data_sync
        super().__init__(folder)
        self.lock = threading.Condition()
        self.renamed = self.synced = 0
        self.syncing = False
        self.threads = [threading.Thread(target=self.work, daemon=True) for _ in range(workers)]
        for t in self.threads:
            t.start()

    def work(self):
        while not self.stopping:
            try:
                job = self.jobs.get(True, 0.1)
            except queue.Empty:
                continue
            self.data_sync(job[0])
            os.rename(job[1], job[2])
            with self.lock:
                self.renamed += 1
                mine = self.renamed
                while self.synced < mine and self.syncing:
                    self.lock.wait()
                if self.synced < mine:
                    self.syncing = True
                    upto = self.renamed
                    self.lock.release()
                    timed(self, os.fsync, self.dirfd)
                    self.lock.acquire()
                    self.steps += 1
                    self.synced, self.syncing = upto, False
                    self.lock.notify_all()
            self.done(job)


class EagerStep(FileStep):
    def __init__(self, folder):
        super().__init__(folder, workers=32, data_sync=os.fdatasync)


class SplitStep(Step):
    """Data by syncfs in groups on one thread, names by a folder fsync in groups on another."""

    def __init__(self, folder):
        super().__init__(folder)
        self.durable = queue.Queue()
        self.threads = [threading.Thread(target=self.data, daemon=True),
                        threading.Thread(target=self.names, daemon=True)]
        for t in self.threads:
            t.start()

    def data(self):
        while not self.stopping:
            group = self.take_all(True)
            if group:
                timed(self, syncfs, self.dirfd)
                self.durable.put(group)

    def names(self):
        while not self.stopping:
            groups = []
            try:
                groups.append(self.durable.get(True, 0.1))
                while True:
                    groups.append(self.durable.get_nowait())
            except queue.Empty:
                pass
            group = [j for g in groups for j in g]
            if not group:
                continue
            for job in group:
                os.rename(job[1], job[2])
            timed(self, os.fsync, self.dirfd)
            self.steps += 1
            for job in group:
                self.done(job)


class SyncfsStep(Step):
    def __init__(self, folder):
        super().__init__(folder)
        self.threads = [threading.Thread(target=self.work, daemon=True)]
        self.threads[0].start()

    def work(self):
        ready = []  # data durable, not yet renamed
        while not self.stopping:
            for job in ready:
                os.rename(job[1], job[2])
            fresh = self.take_all(not ready)
            if not ready and not fresh:
                continue
            timed(self, syncfs, self.dirfd)
            self.steps += 1
            for job in ready:
                self.done(job)
            ready = fresh


class FdatasyncStep(Step):
    def __init__(self, folder, threads=8):
        super().__init__(folder)
        self.pool = [queue.Queue() for _ in range(threads)]
        self.helpers = [threading.Thread(target=self.helper, args=(q,), daemon=True)
                        for q in self.pool]
        for t in self.helpers:
            t.start()
        self.threads = [threading.Thread(target=self.work, daemon=True)]
        self.threads[0].start()

    def helper(self, q):
        while True:
            item = q.get()
            if item is None:
                return
            fds, left = item
            for fd in fds:
                os.fdatasync(fd)
            left.put(1)

    def work(self):
        while not self.stopping:
            group = self.take_all(True)
            if not group:
                continue
            t = time.monotonic()
            left = queue.Queue()
            n = min(len(self.pool), len(group))
            for i in range(n):
                self.pool[i].put(([j[0] for j in group[i::n]], left))
            for _ in range(n):
                left.get()
            for job in group:
                os.rename(job[1], job[2])
            os.fsync(self.dirfd)
            self.step_times.append(time.monotonic() - t)
            self.steps += 1
            for job in group:
                self.done(job)
        for q in self.pool:
            q.put(None)


class UnsafeStep(Step):
    def __init__(self, folder):
        super().__init__(folder)
        self.threads = [threading.Thread(target=self.work, daemon=True)]
        self.threads[0].start()

    def work(self):
        while not self.stopping:
            group = self.take_all(True)
            if not group:
                continue
            for job in group:
                os.rename(job[1], job[2])
            timed(self, syncfs, self.dirfd)
            self.steps += 1
            for job in group:
                self.done(job)


STEPS = {"file": FileStep, "syncfs": SyncfsStep, "fdatasync": FdatasyncStep, "unsafe": UnsafeStep,
         "eager": EagerStep, "split": SplitStep}


def run(name, folder, sessions, seconds):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    step = STEPS[name](folder)
    latencies, creating, counts = [], [], [0] * sessions
    end = time.monotonic() + seconds
    lock = threading.Lock()

    def session(n):
        i = 0
        while time.monotonic() < end:
            i += 1
            temp = "%s/T%d.tmp" % (folder, n)
            c = time.monotonic()
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o640)
            os.write(fd, BODY)
            job = [fd, temp, "%s/S%02d%07d.IN" % (folder, n, i), threading.Event()]
            t = time.monotonic()
            with lock:
                creating.append(t - c)
            step.submit(job)
            job[3].wait()
            with lock:
                latencies.append(time.monotonic() - t)
            counts[n] += 1

    threads = [threading.Thread(target=session, args=(n,)) for n in range(sessions)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    step.stop()
    shutil.rmtree(folder, ignore_errors=True)
    total = sum(counts)
    q = statistics.quantiles(latencies, n=100) if len(latencies) > 1 else [0] * 99
    c = statistics.quantiles(creating, n=100) if len(creating) > 1 else [0] * 99
    g = statistics.quantiles(step.step_times, n=100) if len(step.step_times) > 1 else [0] * 99
    return (total / elapsed, q[49] * 1000, q[98] * 1000, total / max(step.steps, 1),
            c[49] * 1000, c[98] * 1000, g[49] * 1000, g[98] * 1000)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--dir", default="/tmp/commit-steps", help="folder on the file system measured")
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--sessions", type=int, default=30)
    p.add_argument("--writer", type=float, default=0, help="MB/s another process writes there")
    p.add_argument("--rounds", type=int, default=1, help="each step this many times, interleaved")
    p.add_argument("steps", nargs="*", default=["file", "syncfs", "fdatasync", "unsafe"])
    a = p.parse_args()
    writer = None
    if a.writer > 0:
        sink = os.path.join(os.path.dirname(os.path.abspath(a.dir)), "commit-steps-writer.bin")
        code = ("import os,time,sys\nb=b'w'*(1<<20)\nr=float(sys.argv[2])\nt=time.monotonic()\n"
                "f=open(sys.argv[1],'wb',0)\nn=0\nwhile True:\n"
                " f.write(b); n+=1\n if n%512==0: f.seek(0); f.truncate()\n"
                " d=t+n/r-time.monotonic()\n if d>0: time.sleep(d)\n")
        writer = subprocess.Popen([sys.executable, "-c", code, sink, str(a.writer)])
        # Measure only once the other writer is writing.
        ready = time.monotonic() + 10
        while time.monotonic() < ready and not (os.path.exists(sink) and os.path.getsize(sink)):
            time.sleep(0.05)
    try:
        print("# %s, %d sessions, %.0f s, other writer %.0f MB/s, load %s" % (
            a.dir, a.sessions, a.seconds, a.writer, open("/proc/loadavg").read().split()[0]))
        for r in range(a.rounds):
            for name in a.steps:
                rate, p50, p99, per, c50, c99, g50, g99 = run(name, a.dir, a.sessions, a.seconds)
                print("%-9s %5.0f files/s  p50 %6.2f p99 %6.2f ms  %4.1f files per step, step "
                      "p50 %6.2f p99 %6.2f ms  creating p50 %4.2f p99 %5.2f ms"
                      % (name, rate, p50, p99, per, g50, g99, c50, c99), flush=True)
    finally:
        if writer:
            writer.kill()
            writer.wait()
            os.unlink(sink)


if __name__ == "__main__":
    main()
