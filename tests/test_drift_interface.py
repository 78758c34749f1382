"""What Python sees of _drift: docstrings, overload choice, argument
conversion, and the shape checks with their messages and order."""

import importlib
import sys

import _drift
import drift_reference as ref
import numpy as np
import pytest
from conftest import as_types, make_drift_case

FUNCTIONS = {
    "cost_and_gradient": (_drift.cost_and_gradient, ref.cost_and_gradient),
    "overlap_per_segment": (_drift.overlap_per_segment, ref.overlap_per_segment),
}
COMBINATIONS = [
    (np.float32, np.int32),
    (np.float32, np.int64),
    (np.float64, np.int32),
    (np.float64, np.int64),
]
ARGS = ("coords", "times", "idx_i", "idx_j", "mu")


def call(func, case, *scalars, **kw):
    return func(*(case[k] for k in ARGS), *scalars, **kw)


def assert_same(a, b):
    """Bit-identical results: floats, arrays or tuples of them."""
    if isinstance(a, tuple):
        assert len(a) == len(b)
        for x, y in zip(a, b, strict=True):
            assert_same(x, y)
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape
        assert a.tobytes() == b.tobytes()
    else:
        assert type(a) is type(b) and np.float64(a).tobytes() == np.float64(b).tobytes()


def test_module_docstrings():
    assert _drift.__doc__ == "NIMBRA's drift cost function, compiled."
    arr = "typing.Annotated[numpy.typing.ArrayLike, numpy.{}]"
    flt = "typing.SupportsFloat | typing.SupportsIndex"
    for name, doc, extra in (
        (
            "cost_and_gradient",
            "Pair overlap and its gradient; cutoff_sigmas <= 0 is the exact kernel.",
            f"cutoff_sigmas: {flt} = 0.0, ",
        ),
        ("overlap_per_segment", "(observed, null, counts) per time window, for quality control.", ""),
    ):
        parts = [f"{name}(*args, **kwargs)\nOverloaded function.\n"]
        for number, (c, i) in enumerate(COMBINATIONS, start=1):
            ct, it = arr.format(np.dtype(c).name), arr.format(np.dtype(i).name)
            parts.append(
                f"{number}. {name}(coords: {ct}, times: {it}, idx_i: {it}, idx_j: {it}, "
                f"mu: {arr.format('float64')}, sigma: {flt}, sigma_factor: {flt}, {extra}"
                f"n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple\n\n{doc}\n"
            )
        assert getattr(_drift, name).__doc__ == "\n".join(parts)


def test_module_has_only_its_two_functions():
    public = {k for k in vars(_drift) if not k.startswith("__")}
    assert public == {"cost_and_gradient", "overlap_per_segment"}


def test_reimport_gives_the_same_module():
    first = sys.modules.pop("_drift")
    try:
        assert importlib.import_module("_drift") is first
    finally:
        sys.modules["_drift"] = first


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("coord_dtype,index_dtype", COMBINATIONS, ids=lambda t: np.dtype(t).name)
def test_each_combination_is_accepted_as_is(name, coord_dtype, index_dtype):
    case = as_types(make_drift_case(), coord_dtype, index_dtype)
    ours, theirs = FUNCTIONS[name]
    assert_same(call(ours, case, 1.5, 2.0, n_threads=2), call(theirs, case, 1.5, 2.0, n_threads=2))


def rough_case():
    """Coordinates that float32 cannot hold, to see which precision ran."""
    case = make_drift_case(n=20, n_pairs=60, seed=3)
    case["coords"] = case["coords"] + 1e-3 / 3
    return case


@pytest.mark.parametrize("name", FUNCTIONS)
def test_lists_run_in_single_precision(name):
    case = rough_case()
    ours, theirs = FUNCTIONS[name]
    as_lists = {k: case[k].tolist() for k in ARGS}
    single = as_types(case, np.float32, np.int32)
    assert_same(
        call(ours, as_lists, 1.0, 2.0, 0.0, 1) if name == "cost_and_gradient" else call(ours, as_lists, 1.0, 2.0, 1),
        call(theirs, single, 1.0, 2.0),
    )


@pytest.mark.parametrize("name", FUNCTIONS)
def test_conversions_keep_the_precision_of_the_arrays(name):
    case = rough_case()
    ours, theirs = FUNCTIONS[name]
    expected = call(theirs, case, 1.0, 2.0, n_threads=1)
    strided = np.zeros((case["coords"].shape[0], 6))
    strided[:, ::2] = case["coords"]
    variants = [
        dict(coords=strided[:, ::2]),  # non-contiguous float64
        dict(mu=case["mu"].astype(np.float32).astype(np.float64)),
        dict(mu=np.asfortranarray(np.repeat(case["mu"], 2, axis=1)[:, ::2])),
        dict(times=case["times"].astype(np.int32)),  # widened to the int64 overload
    ]
    for change in variants:
        variant = {**case, **change}
        want = call(theirs, variant, 1.0, 2.0, n_threads=1) if "mu" in change else expected
        assert_same(call(ours, variant, 1.0, 2.0, n_threads=1), want)
    # mu in single precision is cast to float64, whatever the other arrays are
    single_mu = {**case, "mu": case["mu"].astype(np.float32)}
    assert_same(call(ours, single_mu, 1.0, 2.0, n_threads=1), call(theirs, single_mu, 1.0, 2.0, n_threads=1))


def test_read_only_inputs_are_accepted(drift_case):
    for a in drift_case.values():
        a.setflags(write=False)
    assert_same(
        call(_drift.cost_and_gradient, drift_case, 1.0, 2.0, n_threads=1),
        call(ref.cost_and_gradient, drift_case, 1.0, 2.0, n_threads=1),
    )


def test_defaults_are_exact_kernel_and_all_threads(drift_case):
    expected = call(_drift.cost_and_gradient, drift_case, 1.0, 2.0, 0.0, 0)
    assert_same(call(_drift.cost_and_gradient, drift_case, 1.0, 2.0), expected)
    assert_same(call(ref.cost_and_gradient, drift_case, 1.0, 2.0, 0.0, 0), expected)
    assert_same(
        call(_drift.overlap_per_segment, drift_case, 1.0, 2.0),
        call(ref.overlap_per_segment, drift_case, 1.0, 2.0, n_threads=0),
    )


def test_every_parameter_by_keyword(drift_case):
    result = _drift.cost_and_gradient(n_threads=3, cutoff_sigmas=0.0, sigma_factor=2.0, sigma=1.0, **drift_case)
    assert_same(result, call(ref.cost_and_gradient, drift_case, 1.0, 2.0, n_threads=3))


@pytest.mark.parametrize(
    "kwargs,n_threads",
    [
        (dict(sigma=1), None),  # int for a float parameter
        (dict(sigma=np.float32(1.0)), None),  # conversion pass
        (dict(n_threads=True), 1),
        (dict(n_threads=np.int64(3)), 3),
        (dict(n_threads=np.float32(4.0)), 4),  # taken through int()
    ],
    ids=["int-sigma", "float32-sigma", "bool-threads", "numpy-int-threads", "float32-threads"],
)
def test_scalar_conversions(drift_case, kwargs, n_threads):
    args = dict(sigma=1.0, sigma_factor=2.0, n_threads=2, **drift_case)
    args.update(kwargs)
    expected = call(ref.cost_and_gradient, drift_case, 1.0, 2.0, n_threads=n_threads or 2)
    assert_same(_drift.cost_and_gradient(**args), expected)


@pytest.mark.parametrize(
    "kwargs",
    [dict(sigma="1.0"), dict(sigma=None), dict(n_threads=4.0), dict(n_threads=2**40), dict(extra=1)],
    ids=["str-sigma", "none-sigma", "float-threads", "huge-threads", "unknown-keyword"],
)
def test_arguments_no_overload_takes(drift_case, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _drift.cost_and_gradient(**{**drift_case, "sigma": 1.0, "sigma_factor": 2.0, **kwargs})


def test_overlap_per_segment_takes_no_cutoff(drift_case):
    with pytest.raises(TypeError):
        _drift.overlap_per_segment(sigma=1.0, sigma_factor=2.0, cutoff_sigmas=1.0, **drift_case)
    with pytest.raises(TypeError):
        call(_drift.overlap_per_segment, drift_case, 1.0, 2.0, 1.0, 2)


COORDS_MSG = "coords must be (n, 3)"
MU_MSG = "mu must be (n_segments, 3)"
TIMES_MSG = "times must be (n,), one per localization"
PAIRS_MSG = "idx_i and idx_j must be matching 1-D arrays"
N, P = 6, 4
SHAPE_CASES = [
    (dict(coords=(N, 2)), COORDS_MSG),
    (dict(coords=(N, 4)), COORDS_MSG),
    (dict(coords=(3,)), COORDS_MSG),
    (dict(coords=(N, 3, 1)), COORDS_MSG),
    (dict(coords=()), COORDS_MSG),
    (dict(mu=(2, 2), times=(N + 1,)), MU_MSG),  # mu is checked before times
    (dict(mu=(3,)), MU_MSG),
    (dict(times=(N, 1)), TIMES_MSG),
    (dict(times=(N + 1,)), TIMES_MSG),
    (dict(idx_i=(P,), idx_j=(P, 1)), PAIRS_MSG),
    (dict(idx_i=(P, 1), idx_j=(P,)), PAIRS_MSG),
    (dict(idx_i=(P,), idx_j=(P + 1,)), PAIRS_MSG),
    (dict(coords=(N, 2), mu=(2,), times=(1,), idx_i=(P, 2), idx_j=(1,)), COORDS_MSG),
    (dict(mu=(0, 3)), None),
    (dict(coords=(0, 3), times=(0,), idx_i=(0,), idx_j=(0,), mu=(0, 3)), None),
]


def shaped_case(shapes, coord_dtype, index_dtype):
    base = dict(coords=(N, 3), times=(N,), idx_i=(P,), idx_j=(P,), mu=(2, 3))
    base.update(shapes)
    dtypes = dict(coords=coord_dtype, times=index_dtype, idx_i=index_dtype, idx_j=index_dtype, mu=np.float64)
    return {k: np.zeros(base[k], dtype=dtypes[k]) for k in ARGS}


@pytest.mark.parametrize("shapes,message", SHAPE_CASES)
@pytest.mark.parametrize("coord_dtype,index_dtype", COMBINATIONS, ids=lambda t: np.dtype(t).name)
def test_shape_checks(shapes, message, coord_dtype, index_dtype):
    case = shaped_case(shapes, coord_dtype, index_dtype)
    if shapes == dict(mu=(0, 3)):
        case["idx_i"] = case["idx_j"] = case["idx_i"][:0]  # no pair reaches the segments
    for func in (_drift.cost_and_gradient, _drift.overlap_per_segment):
        if message is None:
            call(func, case, 1.0, 2.0)
        else:
            with pytest.raises(ValueError) as info:
                call(func, case, 1.0, 2.0)
            assert str(info.value) == message


def unaligned(a):
    """The same values stored one byte off their natural alignment."""
    out = np.zeros(a.nbytes + 1, np.uint8)[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned and out.flags.c_contiguous
    return out


@pytest.mark.parametrize("name", FUNCTIONS)
def test_unaligned_arrays_are_read_safely(name, drift_case):
    # Regression: arrays rebuilt from a pickle stream (as Dask ships them) can
    # be unaligned; the kernels read them as typed elements, which the
    # undefined-behaviour sanitizer reported as misaligned loads.
    ours, theirs = FUNCTIONS[name]
    shifted = {k: unaligned(v) for k, v in drift_case.items()}
    assert_same(call(ours, shifted, 1.0, 2.0, n_threads=2), call(theirs, drift_case, 1.0, 2.0, n_threads=2))
