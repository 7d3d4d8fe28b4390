"""trace_rays_f8 of _brackwater: walks through tetrahedral cells."""
import math

import numpy as np
import pytest

import _brackwater
import kernel_reference as ref
from kernel_calls import TWO_CELL_NEIGHBORS, TWO_CELL_POINTS

# Cell 0 is the corner tetrahedron (faces 0: x + y + z = 1, 1: x = 0, 2: y = 0, 3: z = 0); cell 1 lies beyond
# its face 0 and meets it through its own face 2.
SIMPLICES = np.array([[0, 1, 2, 3], [1, 2, 4, 3]])
NEIGHBORS = np.array([[1, -1, -1, -1], [-1, -1, 0, -1]])
CELLS = ref.tetrahedral_cells(TWO_CELL_POINTS, SIMPLICES, NEIGHBORS)


def walk(origins, directions, max_dist, start_cells, ray_weights=None, cells=CELLS, sigma=1.0, t_start=0.0,
         step_eps=1e-9, max_steps=16, neighbor_side=0, capacity=16):
    origins = np.array(origins, float).reshape(-1, 3)
    rays = len(origins)
    arrays = [origins, np.array(directions, float).reshape(-1, 3), np.array(max_dist, float).reshape(rays),
              np.array(start_cells, np.int32).reshape(rays),
              np.ones(rays) if ray_weights is None else np.array(ray_weights, float)]
    outputs = [np.full(capacity, -9, np.int64), np.full(capacity, -9.0), np.full(rays, -9, np.int32),
               np.full(rays, -9, np.int64)]
    result = _brackwater.trace_rays_f8(*cells, *arrays, sigma, t_start, step_eps, max_steps, neighbor_side,
                                       *outputs)
    expected = ref.trace_rays(*cells, *arrays, sigma, t_start, step_eps, max_steps, neighbor_side, capacity)
    assert result == expected[0]
    count = len(expected[1])
    np.testing.assert_array_equal(outputs[0][:count], expected[1])
    np.testing.assert_allclose(outputs[1][:count], expected[2], rtol=1e-15, atol=0)
    assert np.all(outputs[0][count:] == -9)
    for got, want in zip(outputs[2:], expected[3:]):
        np.testing.assert_array_equal(got, [-9 if w is None else w for w in want])
    return result, outputs


def test_function_and_module():
    assert [n for n in dir(_brackwater) if not n.startswith("_")] == ["trace_rays_f8"]
    assert _brackwater.trace_rays_f8.__doc__ is None and _brackwater.trace_rays_f8.__module__ == "_brackwater"


def test_no_rays():
    result, outputs = walk(np.zeros((0, 3)), np.zeros((0, 3)), [], [])
    assert result == 0 and np.all(outputs[0] == -9)


def test_no_steps_reads_no_start_cell():
    result, (facets, _, end_cells, steps) = walk([[0.1, 0.1, 0.1]] * 2, [[1, 1, 1]] * 2, [5, 5], [7, 999],
                                                 max_steps=0)
    assert result == 0 and list(end_cells) == [-1, -1] and list(steps) == [0, 0]


def test_skipped_ray_and_a_ray_ending_in_its_cell():
    result, (_, _, end_cells, steps) = walk([[0.1, 0.1, 0.1]] * 2, [[1, 1, 1]] * 2, [5, 0.1], [-1, 0])
    assert result == 0 and list(end_cells) == [-1, 0] and list(steps) == [0, 1]


@pytest.mark.parametrize("neighbor_side,code", [(0, 0 * 4 + 0), (1, 1 * 4 + 2)])
def test_one_crossing_into_the_second_cell(neighbor_side, code):
    result, (facets, weights, end_cells, steps) = walk([0.1, 0.1, 0.1], [1, 1, 1], [0.5], [0],
                                                       neighbor_side=neighbor_side, ray_weights=[2.0], sigma=0.5)
    assert result == 1 and facets[0] == code and end_cells[0] == 1 and steps[0] == 2
    t_hit = (1 - 0.3) / 3
    assert weights[0] == pytest.approx((1 - math.exp(-t_hit * t_hit / 0.5)) * 2.0, rel=1e-14)


def test_leaving_through_the_boundary():
    # From cell 0 into cell 1, then out of the mesh through a face of cell 1 before max_dist.
    result, (_, _, end_cells, steps) = walk([0.1, 0.15, 0.1], [1, 1, 1], [100.0], [0])
    assert result == 1 and end_cells[0] == 1 and steps[0] == 2


def test_crossings_used_up():
    result, (_, _, end_cells, steps) = walk([0.1, 0.1, 0.1], [1, 1, 1], [100.0], [0], max_steps=1)
    assert result == 1 and end_cells[0] == -1 and steps[0] == 1


def test_full_output_stops_the_call():
    result, (facets, _, end_cells, steps) = walk([[0.1, 0.1, 0.1]] * 2, [[1, 1, 1]] * 2, [0.5, 0.5], [0, 0],
                                                 capacity=0)
    assert result == -1 and end_cells[0] == -1 and steps[0] == 1
    assert end_cells[1] == -9 and steps[1] == -9  # rays after the overflow keep their values
    result, (facets, _, end_cells, steps) = walk([[0.1, 0.1, 0.1]] * 2, [[1, 1, 1]] * 2, [0.5, 0.5], [0, 0],
                                                 capacity=1)
    assert result == -1 and list(end_cells) == [1, -1] and list(steps) == [2, 1]


def test_zero_direction_finds_no_exit():
    result, (_, _, end_cells, steps) = walk([0.1, 0.1, 0.1], [0, 0, 0], [5.0], [0])
    assert result == 0 and end_cells[0] == -1 and steps[0] == 1


def test_tie_takes_the_lower_face():
    # Faces 1 (x = 0) and 2 (y = 0) lie at the same distance; both lead to cell 1 here.
    neighbors = np.array([[-1, 1, 1, -1], [-1, -1, 0, -1]], np.int32)
    cells = (neighbors,) + CELLS[1:]
    result, (facets, _, _, _) = walk([0.25, 0.25, 0.25], [-1, -1, 0], [5.0], [0], cells=cells, max_steps=1)
    assert result == 1 and facets[0] == 1


def test_weight_at_sigma_and_negative_sigma():
    # Crossing at t = 0.7 / 3 with sigma = t: 1 - e^(-1/2).
    t_hit = 0.7 / 3
    _, (_, weights, _, _) = walk([0.1, 0.1, 0.1], [1, 1, 1], [0.5], [0], sigma=t_hit, ray_weights=[3.0])
    assert weights[0] == pytest.approx((1 - math.exp(-0.5)) * 3.0, rel=1e-12)
    _, (_, positive, _, _) = walk([0.1, 0.1, 0.1], [1, 1, 1], [0.5], [0], sigma=2.0)
    _, (_, negative, _, _) = walk([0.1, 0.1, 0.1], [1, 1, 1], [0.5], [0], sigma=-2.0)
    assert positive[0] == negative[0]


def test_zero_sigma_raises_after_storing_the_facet():
    outputs = [np.full(4, -9, np.int64), np.full(4, -9.0), np.full(1, -9, np.int32), np.full(1, -9, np.int64)]
    args = list(CELLS) + [np.array([[0.1, 0.1, 0.1]]), np.array([[1.0, 1, 1]]), np.array([0.5]),
                          np.array([0], np.int32), np.ones(1), 0.0, 0.0, 1e-9, 8, 0] + outputs
    with pytest.raises(ZeroDivisionError, match="^division by zero$"):
        _brackwater.trace_rays_f8(*args)
    assert outputs[0][0] == 0 and outputs[1][0] == -9.0
    # No crossing: no error whatever sigma is.
    args[5] = np.array([0.1])
    assert _brackwater.trace_rays_f8(*args) == 0


@pytest.mark.parametrize(
    "start,neighbors,message",
    [
        (2, NEIGHBORS, r"start_cells\[0\] = 2 is not a cell of the 2 cells"),
        (0, np.array([[5, -1, -1, -1], [-1, -1, 0, -1]]), r"neighbors\[0, 0\] = 5 is not a cell of the 2 cells"),
    ],
)
def test_cell_numbers_from_data_are_checked(start, neighbors, message):
    cells = (np.array(neighbors, np.int32),) + CELLS[1:]
    outputs = [np.zeros(4, np.int64), np.zeros(4), np.zeros(1, np.int32), np.zeros(1, np.int64)]
    with pytest.raises(IndexError, match=message):
        _brackwater.trace_rays_f8(*cells, np.array([[0.1, 0.1, 0.1]]), np.array([[1.0, 1, 1]]), np.array([0.5]),
                                  np.array([start], np.int32), np.ones(1), 1.0, 0.0, 1e-9, 8, 0, *outputs)


def test_cell_count_is_the_smallest_cell_array():
    cells = (np.vstack([CELLS[0], [[0, 0, 0, 0]]]).astype(np.int32),) + CELLS[1:]  # a third neighbour row only
    outputs = [np.zeros(4, np.int64), np.zeros(4), np.zeros(1, np.int32), np.zeros(1, np.int64)]
    with pytest.raises(IndexError, match="start_cells"):
        _brackwater.trace_rays_f8(*cells, np.array([[0.1, 0.1, 0.1]]), np.array([[1.0, 1, 1]]), np.array([0.5]),
                                  np.array([2], np.int32), np.ones(1), 1.0, 0.0, 1e-9, 8, 0, *outputs)


# --- A real mesh: Delaunay tetrahedra of a point cloud, against brute-force ray-triangle intersection ---


@pytest.fixture(scope="module")
def delaunay_mesh():
    spatial = pytest.importorskip("scipy.spatial")
    points = np.random.default_rng(2024).uniform(-1, 1, (80, 3))
    mesh = spatial.Delaunay(points)
    return mesh, ref.tetrahedral_cells(points, mesh.simplices, mesh.neighbors)


def brute_force_crossings(mesh, normals, origin, direction, t_end):
    """(t, facet code of the cell left) of every interior face the segment crosses, in order."""
    cell, face = np.nonzero(mesh.neighbors >= 0)
    leaving = np.einsum("ij,j->i", normals[cell, face], direction) > 0
    cell, face = cell[leaving], face[leaving]
    corners = mesh.points[mesh.simplices[cell]]  # (faces, 4, 3)
    keep = np.arange(4)[None, :] != face[:, None]
    a, b, d = np.moveaxis(corners[keep].reshape(-1, 3, 3), 1, 0)
    # Moeller-Trumbore: origin + t direction = a + s (b - a) + w (d - a).
    e1, e2 = b - a, d - a
    p = np.cross(direction, e2)
    det = np.einsum("ij,ij->i", e1, p)
    q = np.cross(origin - a, e1)
    with np.errstate(all="ignore"):
        s = np.einsum("ij,ij->i", origin - a, p) / det
        w = np.einsum("j,ij->i", direction, q) / det
        t = np.einsum("ij,ij->i", e2, q) / det
    hit = (np.abs(det) > 1e-14) & (s >= 0) & (w >= 0) & (s + w <= 1) & (t >= 0) & (t < t_end)
    return sorted(zip(t[hit], (cell * 4 + face)[hit]))


def test_delaunay_walk_records_the_crossed_facets(delaunay_mesh, rng):
    mesh, cells = delaunay_mesh
    rays = 40
    origins = rng.uniform(-0.3, 0.3, (rays, 3))
    directions = rng.normal(size=(rays, 3))
    max_dist = rng.uniform(0.2, 3.0, rays)
    start_cells = mesh.find_simplex(origins).astype(np.int32)
    assert np.all(start_cells >= 0)
    capacity = 2000
    outputs = [np.zeros(capacity, np.int64), np.zeros(capacity), np.zeros(rays, np.int32), np.zeros(rays, np.int64)]
    sigma = 0.7
    total = _brackwater.trace_rays_f8(*cells, origins, directions, max_dist, start_cells, np.full(rays, 0.5), sigma,
                                      0.0, 1e-12, 500, 0, *outputs)
    facets, weights, end_cells, steps = outputs
    position = 0
    crossed_any = False
    for i in range(rays):
        expected = brute_force_crossings(mesh, cells[1], origins[i], directions[i], max_dist[i])
        got = facets[position:position + len(expected)]
        np.testing.assert_array_equal(got, [code for _, code in expected], err_msg="ray %d" % i)
        t = np.array([t for t, _ in expected])
        np.testing.assert_allclose(weights[position:position + len(expected)],
                                   (1 - np.exp(-t * t / (2 * sigma * sigma))) * 0.5, rtol=1e-9, atol=1e-12)
        position += len(expected)
        crossed_any |= len(expected) > 2
        # The walk ends in the cell holding the end point, or in the last cell before leaving the mesh.
        end = origins[i] + max_dist[i] * directions[i]
        inside = mesh.find_simplex(end)
        last = expected[-1][1] // 4 if expected else start_cells[i]
        last = mesh.neighbors[last, expected[-1][1] % 4] if expected else last
        assert end_cells[i] == (inside if inside >= 0 else last)
        assert steps[i] == len(expected) + 1
    assert total == position and crossed_any


def test_delaunay_walk_matches_the_reference_walk(delaunay_mesh, rng):
    mesh, cells = delaunay_mesh
    rays = 30
    origins = rng.uniform(-0.5, 0.5, (rays, 3))
    directions = rng.normal(size=(rays, 3)) * rng.uniform(0.1, 3, (rays, 1))
    max_dist = rng.uniform(0.1, 2.0, rays)
    max_dist[::7] = np.nan
    start_cells = mesh.find_simplex(origins).astype(np.int32)
    start_cells[::5] = -1
    # The large step overshoots thin cells, so later crossings count the earlier steps.
    for neighbor_side, max_steps, capacity, step_eps in ((0, 50, 1000, 1e-6), (1, 3, 1000, 1e-6),
                                                         (1, 50, 25, 1e-6), (0, 50, 1000, 0.05)):
        walk(origins, directions, max_dist, start_cells, rng.uniform(0, 2, rays), cells=cells, sigma=0.4,
             t_start=0.01, step_eps=step_eps, max_steps=max_steps, neighbor_side=neighbor_side, capacity=capacity)
