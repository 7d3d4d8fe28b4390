#!/usr/bin/python3
"""Speed of the texturing kernels against plain NumPy versions of the same computation.

Run with the built modules on the path, for instance
    PYTHONPATH=build/release/python /usr/bin/python3 bench/kernels_bench.py [--pixels N] [--repeat K] [names...]
Each line gives the best time of K runs of the kernel and of its NumPy version over arrays of about N
elements, and their ratio. The NumPy versions are those of the tests (tests/modules/kernels/kernel_reference.py).

With --overhead the script instead times each function on the tests' tiny arrays (a few elements,
tests/modules/kernels/kernel_calls.py), where the call itself (argument conversion, checks, the outcome) is
nearly all of the time: each line gives the best over K batches of the mean time of one call.
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "modules", "kernels"))
import kernel_reference as ref  # noqa: E402
from kernel_calls import KERNELS  # noqa: E402

import _brackwater  # noqa: E402
import _tarnwick  # noqa: E402

F32 = np.float32
CASES = {}


def case(function):
    CASES[function.__name__] = function
    return function


def grid_shape(pixels):
    rows = int(np.sqrt(pixels / 1.5))
    return rows, int(pixels // rows)


def quality_inputs(rng, shape):
    return [rng.uniform(0, 4000, shape), rng.uniform(0, 3000, shape), rng.uniform(5, 50, shape),
            rng.uniform(-2, 4, shape).astype(F32), rng.random(shape) < 0.8], [2000.0, 1500.0, 3000.0, 3000.0, 3.0,
                                                                              20.0]


# Each case returns (kernel call, NumPy call) as functions without arguments.


@case
def project_float64(rng, shape):
    rows, cols = shape
    xs, ys, zs = rng.uniform(-1, 1, cols), rng.uniform(-1, 1, rows), rng.uniform(-0.5, 0.5, shape)
    P = rng.normal(size=12)
    P[8:12] = [0.05, -0.05, 0.3, 2.0]
    outputs = [np.empty(shape) for _ in range(3)]
    return (lambda: _tarnwick.project_float64(xs, ys, zs, P, 3000.0, 3000.0, 2000.0, 1500.0, *outputs),
            lambda: ref.project(xs, ys, zs, P, 3000.0, 3000.0, 2000.0, 1500.0))


@case
def project_visible_float64(rng, shape):
    rows, cols = shape
    xs, ys, zs = rng.uniform(-1, 1, cols), rng.uniform(-1, 1, rows), rng.uniform(-0.5, 0.5, shape)
    P = rng.normal(size=12)
    P[8:12] = [0.05, -0.05, 0.3, 2.0]
    outputs = [np.empty(shape) for _ in range(3)] + [np.empty(shape, bool), np.empty(2, np.int64)]
    return (lambda: _tarnwick.project_visible_float64(xs, ys, zs, P, 3000.0, 3000.0, 2000.0, 1500.0, 4000, 3000,
                                                      *outputs),
            lambda: ref.project_visible(xs, ys, zs, P, 3000.0, 3000.0, 2000.0, 1500.0, 4000, 3000))


@case
def projection_quality_strided_float64(rng, shape):
    arrays, scalars = quality_inputs(rng, shape)
    quality = np.empty(shape, F32)
    return (lambda: _tarnwick.projection_quality_strided_float64(*arrays, *scalars, quality),
            lambda: ref.view_quality(*arrays, *scalars))


@case
def projection_quality_strided_float64_transposed(rng, shape):
    arrays, scalars = quality_inputs(rng, shape[::-1])
    arrays = [a.T for a in arrays]
    quality = np.empty(shape, F32)
    return (lambda: _tarnwick.projection_quality_strided_float64(*arrays, *scalars, quality),
            lambda: ref.view_quality(*arrays, *scalars))


@case
def apply_occlusion_quality_float32(rng, shape):
    quality = rng.random(shape).astype(F32)
    visible = rng.random(shape) < 0.7
    weight = rng.random(shape).astype(F32)
    return (lambda: _tarnwick.apply_occlusion_quality_float32(quality, visible, weight, 0.25),
            lambda: ref.apply_occlusion_quality(quality, visible, weight, F32(0.25)))


@case
def prepare_remap_float64(rng, shape):
    u, v = rng.uniform(0, 4000, shape), rng.uniform(0, 3000, shape)
    valid = rng.random(shape) < 0.8
    maps = [np.empty(shape, F32), np.empty(shape, F32)]
    return (lambda: _tarnwick.prepare_remap_float64(u, v, valid, *maps), lambda: ref.prepare_remap(u, v, valid))


@case
def prepare_remap_strided_float64(rng, shape):
    rows, cols = shape
    u, v = rng.uniform(0, 4000, (rows, 2 * cols))[:, ::2], rng.uniform(0, 3000, (rows, 2 * cols))[:, ::2]
    valid = rng.random(shape) < 0.8
    maps = [np.empty(shape, F32), np.empty(shape, F32)]
    return (lambda: _tarnwick.prepare_remap_strided_float64(u, v, valid, *maps),
            lambda: ref.prepare_remap(u, v, valid))


@case
def prepare_remap_quality_strided_float64(rng, shape):
    arrays, scalars = quality_inputs(rng, shape)
    outputs = [np.empty(shape, F32) for _ in range(3)]
    return (lambda: _tarnwick.prepare_remap_quality_strided_float64(*arrays, *scalars, *outputs),
            lambda: (ref.prepare_remap(arrays[0], arrays[1], arrays[4]), ref.view_quality(*arrays, *scalars)))


def zbuffer_samples(rng, shape, width, height, cell):
    return (rng.uniform(0, width * cell, shape), rng.uniform(0, height * cell, shape), rng.uniform(1, 50, shape),
            rng.random(shape) < 0.8)


@case
def zbuffer_accumulate_float64(rng, shape):
    width, height, cell = 500, 375, 8
    u, v, depth, valid = zbuffer_samples(rng, shape, width, height, cell)
    zbuf = np.full(width * height, np.inf, F32)
    return (lambda: _tarnwick.zbuffer_accumulate_float64(zbuf, u, v, depth, valid, width, cell),
            lambda: ref.zbuffer_accumulate(zbuf, u, v, depth, valid, width, cell))


@case
def zbuffer_test_float64(rng, shape):
    width, height, cell = 500, 375, 8
    u, v, depth, _ = zbuffer_samples(rng, shape, width, height, cell)
    zbuf = rng.uniform(1, 50, width * height).astype(F32)
    visible = np.empty(shape, bool)
    return (lambda: _tarnwick.zbuffer_test_float64(visible, zbuf, u, v, depth, width, height, cell, 0.01),
            lambda: ref.zbuffer_test(zbuf, u, v, depth, width, height, cell, 0.01))


@case
def zbuffer_test_strided_float64(rng, shape):
    width, height, cell = 500, 375, 8
    u, v, depth, _ = zbuffer_samples(rng, shape[::-1], width, height, cell)
    u, v, depth = u.T, v.T, depth.T
    zbuf = rng.uniform(1, 50, width * height).astype(F32)
    visible = np.empty(shape, bool)
    return (lambda: _tarnwick.zbuffer_test_strided_float64(visible, zbuf, u, v, depth, width, height, cell, 0.01),
            lambda: ref.zbuffer_test(zbuf, u, v, depth, width, height, cell, 0.01))


@case
def minimum_at_float32(rng, shape):
    target = rng.normal(size=shape[0] * shape[1] // 16).astype(F32)
    indices = rng.integers(0, target.size, shape[0] * shape[1])
    values = rng.normal(size=indices.size).astype(F32)
    work = target.copy()
    return (lambda: _tarnwick.minimum_at_float32(work, indices, values),
            lambda: ref.minimum_at(target, indices, values))


@case
def pair_bounds_int32(rng, shape):
    labels = (rng.integers(0, 64, (shape[0] // 32 + 1, shape[1] // 32 + 1)).repeat(32, 0).repeat(32, 1)
              [:shape[0], :shape[1]].astype(np.int32))
    bounds = np.tile(np.array([1 << 30, -1, 1 << 30, -1], np.int32), (64, 1))
    return (lambda: _tarnwick.pair_bounds_int32(labels, bounds), lambda: ref.pair_bounds(labels, bounds))


def top2_state(rng, shape):
    accumulators = [rng.random(shape).astype(F32), rng.random(shape).astype(F32) * F32(0.5),
                    rng.integers(0, 256, shape + (3,), dtype=np.uint8), rng.integers(0, 256, shape + (3,), dtype=np.uint8),
                    np.zeros(shape, np.int16), np.ones(shape, np.int16)]
    return accumulators, rng.integers(0, 256, shape + (3,), dtype=np.uint8), rng.random(shape).astype(F32)


@case
def top2_accumulate(rng, shape):
    accumulators, rgb, score = top2_state(rng, shape)
    work = [a.copy() for a in accumulators]
    return (lambda: _tarnwick.top2_accumulate(*work, rgb, score, 7),
            lambda: ref.top2_accumulate(*accumulators, rgb, score, 7))


@case
def top2_accumulate_window(rng, shape):
    accumulators, _, _ = top2_state(rng, (shape[0] * 2, shape[1]))
    _, rgb, score = top2_state(rng, shape)
    work = [a.copy() for a in accumulators]
    return (lambda: _tarnwick.top2_accumulate_window(*work, rgb, score, 7, shape[0] // 2, 0),
            lambda: ref.top2_accumulate(*accumulators, rgb, score, 7, shape[0] // 2, 0))


@case
def top2_finalize(rng, shape):
    weights = rng.random((2,) + shape).astype(F32)
    colours = rng.integers(0, 256, (2,) + shape + (3,), dtype=np.uint8)
    mix = rng.random(shape).astype(F32)
    blend, has_best = rng.random((2,) + shape) < 0.5
    out = np.empty(shape + (3,), np.uint8)
    return (lambda: _tarnwick.top2_finalize(out, *weights, *colours, mix, blend, has_best),
            lambda: ref.top2_finalize(*weights, *colours, mix, blend, has_best))


@case
def seam_prepare_int16(rng, shape):
    labels = rng.integers(0, 4096, (2,) + shape).astype(np.int16)
    weights = rng.uniform(-1, 1, (2,) + shape).astype(F32)
    outputs = [np.empty(shape, np.int32), np.empty(shape, F32), np.empty(shape, bool)]
    return (lambda: _tarnwick.seam_prepare_int16(*labels, *weights, *outputs),
            lambda: ref.seam_prepare(*labels, *weights))


@case
def seam_shift_fields(rng, shape):
    side = rng.normal(size=shape).astype(F32)
    frac = rng.random(shape).astype(F32)
    band = rng.random(shape) < 0.5
    fields = rng.normal(size=(2,) + shape).astype(F32)
    outputs = [np.empty(shape, F32) for _ in range(4)]
    return (lambda: _tarnwick.seam_shift_fields(*outputs, side, frac, band, *fields),
            lambda: ref.seam_shift(side, frac, band, *fields))


@case
def seam_assign_pair_window(rng, shape):
    labels = rng.integers(0, 4, shape).astype(np.int32)
    sources = rng.normal(size=(2,) + shape).astype(F32)
    destinations = [np.zeros(shape, F32), np.zeros(shape, F32)]
    window = (0, shape[0], 0, shape[1])
    return (lambda: _tarnwick.seam_assign_pair_window(labels, *sources, *destinations, 2, *window),
            lambda: ref.seam_assign_window(labels, *sources, *destinations, 2, *window))


@case
def trace_rays_f8(rng, shape):
    """Rays through the Delaunay tetrahedra of 20000 points; the NumPy side walks one ray at a time in Python,
    so both sides get 2000 rays whatever the array size."""
    from scipy.spatial import Delaunay

    points = rng.uniform(-1, 1, (20000, 3))
    mesh = Delaunay(points)
    cells = ref.tetrahedral_cells(points, mesh.simplices, mesh.neighbors)
    rays = 2000
    origins = rng.uniform(-0.5, 0.5, (rays, 3))
    directions = rng.normal(size=(rays, 3))
    max_dist = np.full(rays, 3.0)
    start_cells = mesh.find_simplex(origins).astype(np.int32)
    weights = np.ones(rays)
    capacity = 200 * rays
    outputs = [np.empty(capacity, np.int64), np.empty(capacity), np.empty(rays, np.int32), np.empty(rays, np.int64)]
    arguments = list(cells) + [origins, directions, max_dist, start_cells, weights, 0.5, 0.0, 1e-9, 1000, 0]
    return (lambda: _brackwater.trace_rays_f8(*arguments, *outputs),
            lambda: ref.trace_rays(*arguments, capacity))


def best_time(function, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def call_overhead(names, repeat, calls=20000):
    """Prints the mean microseconds of one call of each function on tiny arrays."""
    modules = {"_tarnwick": _tarnwick, "_brackwater": _brackwater}
    print("tiny arrays, mean of %d calls, best of %d batches" % (calls, repeat))
    print("%-48s %10s" % ("function", "us / call"))
    total = 0.0
    for name, (module, _, build) in sorted(KERNELS.items()):
        if names and not any(n in name for n in names):
            continue
        function, args = getattr(modules[module], name), build()

        def batch():
            for _ in range(calls):
                function(*args)

        per_call = best_time(batch, repeat) / calls * 1e6
        total += per_call
        print("%-48s %10.3f" % (name, per_call))
    print("%-48s %10.3f" % ("sum", total))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pixels", type=int, default=4_000_000, help="elements per array (default 4000000)")
    parser.add_argument("--repeat", type=int, default=5, help="runs per measurement (default 5)")
    parser.add_argument("--overhead", action="store_true", help="time single calls on tiny arrays instead")
    parser.add_argument("names", nargs="*", help="cases to run (default all)")
    options = parser.parse_args()
    if options.overhead:
        call_overhead(options.names, options.repeat)
        return
    shape = grid_shape(options.pixels)
    print("arrays of %d x %d elements, best of %d runs" % (shape[0], shape[1], options.repeat))
    print("%-48s %10s %10s %8s" % ("kernel", "kernel ms", "numpy ms", "speed-up"))
    for name, build in CASES.items():
        if options.names and not any(n in name for n in options.names):
            continue
        kernel, numpy_version = build(np.random.default_rng(7), shape)
        slow = name == "trace_rays_f8"  # the walk in Python takes seconds: run it once
        ours, theirs = best_time(kernel, options.repeat), best_time(numpy_version, 1 if slow else options.repeat)
        print("%-48s %10.2f %10.2f %7.1fx" % (name, ours * 1e3, theirs * 1e3, theirs / ours))


if __name__ == "__main__":
    main()
