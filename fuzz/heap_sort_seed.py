#!/usr/bin/env python3
"""Writes fuzz/corpus/sort/heap-sort-fallback: an input of fuzz-sort whose one
segment of 300 keys spends the segment sort's quicksort depth budget, so that
its heap sort runs. Random inputs practically never do.

The keys come from McIlroy's adversary ("A killer adversary for quicksort"):
the sort below makes the comparisons collections/intro_sort.h makes, and
every key starts undecided ("gas"); a comparison of two undecided keys
settles one of them, the one that is not the current pivot candidate, as the
next smallest value. Whatever the pivot rule, each partition then splits
off only a few keys. The sort mirrors the kernel's pivot choice and
partition; when those change, rerun this and check with
scripts/fuzz-coverage.sh sort that HeapSort is entered. It also writes the
fuzz target's input format (sort_fuzzer.cpp), which must be kept in step.

Usage: fuzz/heap_sort_seed.py > fuzz/corpus/sort/heap-sort-fallback
"""
import sys

KEYS = 300
GAS = 1 << 40


class DepthSpent(Exception):
    pass


def intro_sort(a, compare):
    """IntroSort_R over a[0..n-1]; raises DepthSpent where the kernel would heap sort."""

    def swap(i, j):
        a[i], a[j] = a[j], a[i]

    def swap_if_greater(i, j):
        if compare(a[i], a[j]) > 0:
            swap(i, j)

    def insertion_sort(lo, hi):
        for i in range(lo, hi):
            t, j = a[i + 1], i
            while j >= lo and compare(a[j], t) > 0:
                a[j + 1] = a[j]
                j -= 1
            a[j + 1] = t

    def partition(lo, hi):
        mid = lo + (hi - lo) // 2
        swap_if_greater(lo, mid)
        swap_if_greater(lo, hi)
        swap_if_greater(mid, hi)
        pivot = a[mid]
        swap(mid, hi - 1)
        left, right = lo, hi - 1
        while True:
            while left < hi:
                left += 1
                if compare(a[left], pivot) >= 0:
                    break
            while right > left:
                right -= 1
                if compare(a[right], pivot) <= 0:
                    break
            if left >= right:
                break
            swap(left, right)
        swap(left, hi - 1)
        return left

    def sort(lo, hi, depth):
        while hi > lo:
            n = hi - lo + 1
            if n <= 16:
                if n == 2:
                    swap_if_greater(lo, hi)
                elif n == 3:
                    swap_if_greater(lo, hi - 1)
                    swap_if_greater(lo, hi)
                    swap_if_greater(hi - 1, hi)
                else:
                    insertion_sort(lo, hi)
                return
            if depth == 0:
                raise DepthSpent()
            depth -= 1
            p = partition(lo, hi)
            sort(p + 1, hi, depth)
            hi = p - 1

    sort(0, len(a) - 1, 2 * (len(a).bit_length() - 1))


def spends_depth(keys):
    try:
        intro_sort(list(keys), lambda x, y: (x > y) - (x < y))
    except DepthSpent:
        return True
    return False


def adversarial_keys(n):
    value = [GAS] * n
    state = {"solid": 0, "candidate": -1}

    def compare(x, y):
        if value[x] == GAS and value[y] == GAS:
            settled = x if x == state["candidate"] else y
            value[settled] = state["solid"]
            state["solid"] += 1
        if value[x] == GAS:
            state["candidate"] = x
        elif value[y] == GAS:
            state["candidate"] = y
        return (value[x] > value[y]) - (value[x] < value[y])

    try:
        intro_sort(list(range(n)), compare)
    except DepthSpent:
        pass
    for i in range(n):  # keys never compared: any order
        if value[i] == GAS:
            value[i] = state["solid"]
            state["solid"] += 1
    return value


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def fuzz_input(keys):
    """FuzzedDataProvider reads numbers from the end, most significant byte first."""
    body = bytearray()
    for key in reversed(keys):  # the first key read sits just before the settings
        body += ((key + (1 << 31)) & 0xFFFFFFFF).to_bytes(4, "little")
    for pick in range(1, 16):
        # Read from the end: job 0 (segment sort, int32), not short runs,
        # run size 300 (299 in two bytes), no refusal, workers, batch 2,
        # no empty ranges, all 32 key bits.
        settings = bytes([0, 0, 1, pick, 0, 0x2B, 0x01, 1, 0])
        data = bytes(body) + settings
        if (pick + fnv1a(data)) % 16 != 0:  # one worker (Workers in fuzz_support.h)
            return data
    raise RuntimeError("no single-worker encoding")


keys = adversarial_keys(KEYS)
assert spends_depth(keys), "the adversary no longer spends the depth budget"
sys.stdout.buffer.write(fuzz_input(keys))
