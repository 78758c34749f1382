"""The pair fit: the knots' values that maximise the summed overlap of the
candidate pairs (_drift.cost_and_gradient over the time bins), with L-BFGS-B,
optionally with a roughness penalty."""

from __future__ import annotations

from dataclasses import dataclass

import _drift
import numpy as np
from numpy.typing import NDArray
from scipy.optimize import minimize

from ._timeline import Bins

# L-BFGS-B stops at these (the objective is the cost over its start's): the
# knots need not be converged to the last digit, as the smoothing that
# follows takes the cost's gradient at the point reached into account.
GTOL = 1e-6
FTOL = 1e-9


@dataclass
class Problem:
    """What every evaluation shares: the working coordinates (n, 3), the
    bins, the knot whose value the statistics hold fixed (only differences
    are observable) and the axes that move.

    The fit moves every knot, that one too: a knot held fixed there would
    keep its segment wherever the start put it, as no other knot's motion
    can bring it back into register."""

    coords: NDArray[np.float64]
    bins: Bins
    n_knots: int
    reference_knot: int
    axes: int  # 2 or 3
    n_threads: int

    @property
    def free(self) -> NDArray[np.intp]:
        """Every knot but the reference: the variables of the statistics."""
        return np.delete(np.arange(self.n_knots), self.reference_knot)

    def values(self, theta: NDArray[np.float64]) -> NDArray[np.float64]:
        out = np.zeros((self.n_knots, 3))
        out[:, : self.axes] = theta.reshape(-1, self.axes)
        return out

    def theta(self, values: NDArray[np.float64]) -> NDArray[np.float64]:
        return (values[:, : self.axes] - values[self.reference_knot, : self.axes]).ravel()

    def bin_cost(
        self,
        values: NDArray[np.float64],
        pairs: tuple[NDArray[np.integer], NDArray[np.integer]],
        width: float,
        cutoff: float,
    ) -> tuple[float, NDArray[np.float64]]:
        """Cost and its gradient with respect to each bin's drift (n_bins, 3)."""
        drift = np.ascontiguousarray(self.bins.drift(values))
        cost, grad = _drift.cost_and_gradient(
            self.coords, self.bins.of, pairs[0], pairs[1], drift, width, 1.0, cutoff, self.n_threads
        )
        return float(cost), grad

    def cost(
        self,
        values: NDArray[np.float64],
        pairs: tuple[NDArray[np.integer], NDArray[np.integer]],
        width: float,
        cutoff: float,
    ) -> tuple[float, NDArray[np.float64]]:
        """Cost and its gradient with respect to the knots (n_knots, 3)."""
        cost, grad = self.bin_cost(values, pairs, width, cutoff)
        return cost, self.bins.to_knots(grad, self.n_knots)


def index_pairs(
    i: NDArray[np.integer], j: NDArray[np.integer], n: int
) -> tuple[NDArray[np.integer], NDArray[np.integer]]:
    """Pairs in the bins' index type (int32 below 2^31 localizations, as
    Bins.of is there, int64 beyond)."""
    index_type = np.int32 if n < 2**31 else np.int64
    return np.ascontiguousarray(i, index_type), np.ascontiguousarray(j, index_type)


def fit(
    problem: Problem,
    start: NDArray[np.float64],
    pairs: tuple[NDArray[np.integer], NDArray[np.integer]],
    width: float,
    cutoff: float,
    penalty: NDArray[np.float64] | None = None,
    strength: NDArray[np.float64] | None = None,
    maxiter: int = 500,
) -> tuple[NDArray[np.float64], int]:
    """Knot values maximising the cost minus the penalty
    ½ sum_axes strength[a] v_a^T penalty v_a (cost units), from `start`,
    the reference knot at zero.
    Returns the values and the number of evaluations."""
    theta0 = problem.theta(start)
    if theta0.size == 0 or len(pairs[0]) == 0:
        return problem.values(theta0), 0
    c0, _ = problem.cost(problem.values(theta0), pairs, width, cutoff)
    scale = max(abs(c0), 1e-300)
    reduced = penalty
    calls = [0]

    def objective(theta: NDArray[np.float64]) -> tuple[float, NDArray[np.float64]]:
        values = problem.values(theta)
        cost, grad = problem.cost(values, pairs, width, cutoff)
        calls[0] += 1
        f = -cost
        g = -grad[:, : problem.axes]
        if reduced is not None and strength is not None:
            v = theta.reshape(-1, problem.axes)
            rv = reduced @ v
            f += 0.5 * float(np.sum(strength[: problem.axes] * np.sum(v * rv, axis=0)))
            g = g + rv * strength[: problem.axes]
        return f / scale, g.ravel() / scale

    result = minimize(
        objective, theta0, jac=True, method="L-BFGS-B", options=dict(maxiter=maxiter, gtol=GTOL, ftol=FTOL)
    )
    values = problem.values(result.x)
    return values - values[problem.reference_knot], calls[0]
