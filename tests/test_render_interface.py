"""What Python sees of _render: docstrings, parameters and defaults, argument
conversion, and the checks with their messages and order."""

import _render
import numpy as np
import pytest
import render_reference as ref

ARRAYS = ("x", "y", "sigma_x", "sigma_y", "weight", "color")


def small_case(n=5, color=True, seed=0):
    rng = np.random.default_rng(seed)
    return dict(
        x=rng.uniform(0, 8, n).astype(np.float32),
        y=rng.uniform(0, 6, n).astype(np.float32),
        sigma_x=rng.uniform(0.3, 1.2, n).astype(np.float32),
        sigma_y=rng.uniform(0.3, 1.2, n).astype(np.float32),
        weight=rng.uniform(0.5, 2, n).astype(np.float32),
        color=rng.uniform(0, 1, (n, 3)).astype(np.float32) if color else np.zeros((0, 3), np.float32),
        x0=0.0,
        y0=0.0,
        pixelsize=1.0,
        nx=8,
        ny=6,
        gaussian=True,
    )


def assert_same_render(a, b):
    assert len(a) == len(b) == 3
    assert a[0].dtype == np.float32 and a[0].tobytes() == b[0].tobytes() and a[0].shape == b[0].shape
    if b[1] is None:
        assert a[1] is None
    else:
        assert a[1].dtype == np.float32 and a[1].shape == b[1].shape and a[1].tobytes() == b[1].tobytes()
    assert type(a[2]) is int and a[2] == b[2]


def test_docstrings():
    assert _render.__doc__ == "Accumulate localizations into a superresolution image."
    arr = "typing.Annotated[numpy.typing.ArrayLike, numpy.float32]"
    flt = "typing.SupportsFloat | typing.SupportsIndex"
    integer = "typing.SupportsInt | typing.SupportsIndex"
    signature = (
        "render("
        + ", ".join(f"{a}: {arr}" for a in ARRAYS)
        + f", x0: {flt}, y0: {flt}, pixelsize: {flt}, nx: {integer}, ny: {integer}, gaussian: bool, "
        f"roiks: {flt} = 2.700000047683716, max_halfwidth: {integer} = 512, n_threads: {integer} = 0) -> tuple"
    )
    assert _render.render.__doc__ == (
        signature + "\n\nRender localizations; returns (weight, color or None, n_localizations).\n"
    )
    # and the work count the plan's tests read
    assert {k for k in vars(_render) if not k.startswith("__")} == {"render", "_work_of_last_call"}


def test_defaults_and_positional_order():
    case = small_case()
    positional = [case[k] for k in ARRAYS] + [0.0, 0.0, 1.0, 8, 6, True]
    expected = ref.render(*positional)
    assert_same_render(_render.render(*positional), expected)
    assert_same_render(_render.render(*positional, np.float32(2.7), 512, 0), expected)
    assert_same_render(_render.render(**case, roiks=2.7, max_halfwidth=512, n_threads=3), expected)
    # the fifth array is the weight: doubling it doubles both images
    doubled = list(positional)
    doubled[4] = case["weight"] * 2
    result = _render.render(*doubled, n_threads=1)
    assert np.array_equal(result[0], expected[0] * 2)


def test_any_numeric_input_is_converted_to_float32():
    case = small_case()
    expected = _render.render(**case)
    as_float64 = {k: (np.asarray(v, np.float64) if k in ARRAYS else v) for k, v in case.items()}
    assert_same_render(_render.render(**as_float64), expected)
    as_lists = {k: (v.tolist() if k in ARRAYS else v) for k, v in case.items()}
    assert_same_render(_render.render(**as_lists), expected)
    strided = {k: (np.repeat(v, 2, axis=0)[::2] if k in ARRAYS else v) for k, v in case.items()}
    assert_same_render(_render.render(**strided), expected)


def test_scalars_are_single_precision():
    case = small_case()
    a = _render.render(**{**case, "x0": 0.1, "gaussian": False})
    b = _render.render(**{**case, "x0": float(np.float32(0.1)), "gaussian": False})
    assert_same_render(a, b)
    huge = _render.render(**{**case, "x0": 1e300})  # beyond float32: -inf positions, skipped
    assert huge[2] == 0 and not huge[0].any()


@pytest.mark.parametrize(
    "change,same_as",
    [
        (dict(gaussian=1), dict(gaussian=True)),
        (dict(gaussian=None), dict(gaussian=False)),
        (dict(gaussian=np.bool_(True)), dict(gaussian=True)),
        (dict(gaussian=2.5), dict(gaussian=True)),
        (dict(nx=np.int64(8)), dict(nx=8)),
        (dict(nx=np.float32(8.0)), dict(nx=8)),
        (dict(n_threads=True), dict(n_threads=1)),
    ],
    ids=[
        "gaussian-1",
        "gaussian-none",
        "gaussian-numpy-bool",
        "gaussian-float",
        "nx-numpy-int",
        "nx-numpy-float32",
        "threads-bool",
    ],
)
def test_scalar_conversions(change, same_as):
    case = small_case()
    assert_same_render(_render.render(**{**case, **change}), _render.render(**{**case, **same_as}))


@pytest.mark.parametrize(
    "change",
    [
        dict(gaussian="yes"),
        dict(gaussian=[1]),
        dict(nx=8.0),
        dict(ny=2**31),
        dict(x=[[1], [2, 3]]),
        dict(x="abc"),
        dict(extra=1),
    ],
    ids=["gaussian-str", "gaussian-list", "nx-float", "ny-too-big", "ragged", "text", "unknown-keyword"],
)
def test_arguments_that_do_not_load(change):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _render.render(**{**small_case(), **change})


def test_missing_argument():
    case = small_case()
    del case["gaussian"]
    with pytest.raises(TypeError):
        _render.render(**case)


POS_MSG = "x and y must be matching 1-D arrays"
SIZE_MSG = "the image must have a positive size"
PIX_MSG = "pixelsize must be positive"
FINITE_MSG = "pixelsize must be finite"
COLOR_MSG = "color must have shape (n, 3)"
SIGMA_MSG = "sigma must have one value per localization, or one in total"
WEIGHT_MSG = "weight must have one value per localization, or one in total"
ALIKE_MSG = "sigma_x and sigma_y must broadcast alike"
N4 = np.zeros(4, np.float32)

CHECK_CASES = [
    (dict(x=np.zeros((4, 1))), POS_MSG),
    (dict(y=np.zeros(3)), POS_MSG),
    (dict(x=np.float32(1.0), y=np.float32(1.0)), POS_MSG),
    (dict(y=np.zeros(3), nx=0), POS_MSG),  # the first failing check decides
    (dict(nx=0), SIZE_MSG),
    (dict(ny=-3), SIZE_MSG),
    (dict(nx=0, pixelsize=0.0), SIZE_MSG),
    (dict(pixelsize=0.0), PIX_MSG),
    (dict(pixelsize=-1.0), PIX_MSG),
    (dict(pixelsize=float("nan")), PIX_MSG),
    (dict(pixelsize=0.0, color=np.zeros((4, 4))), PIX_MSG),
    # Regression: an infinite pixel size put every finite localization into pixel (0, 0).
    (dict(pixelsize=float("inf")), FINITE_MSG),
    (dict(pixelsize=1e39), FINITE_MSG),  # inf in single precision
    (dict(pixelsize=float("-inf")), PIX_MSG),
    (dict(color=np.zeros((4, 4))), COLOR_MSG),
    (dict(color=np.zeros(12)), COLOR_MSG),
    (dict(color=np.zeros((5, 3))), COLOR_MSG),
    (dict(color=None), COLOR_MSG),  # NumPy makes a one-element array of None
    (dict(color=np.zeros((4, 4)), weight=np.zeros(3)), COLOR_MSG),
    (dict(sigma_x=np.zeros(3)), SIGMA_MSG),
    (dict(sigma_x=np.zeros(3), weight=np.zeros(3)), SIGMA_MSG),
    (dict(weight=np.zeros(0)), WEIGHT_MSG),
    (dict(weight=np.zeros(5)), WEIGHT_MSG),
    (dict(weight=np.zeros(3), sigma_y=np.zeros(1)), WEIGHT_MSG),
    (dict(sigma_y=np.zeros(3)), SIGMA_MSG),
    (dict(sigma_x=np.zeros(1)), ALIKE_MSG),
    (dict(sigma_x=np.zeros(1), sigma_y=np.zeros(1)), None),
    (dict(weight=np.ones((1, 4))), None),
    (dict(weight=np.ones((2, 2))), None),
    (dict(color=np.zeros((0, 3))), None),
    (dict(color=np.zeros((0,))), None),
    (dict(gaussian=False, sigma_x=np.zeros(0), sigma_y=np.zeros((2, 7))), None),
]


@pytest.mark.parametrize("change,message", CHECK_CASES)
def test_checks_in_order(change, message):
    case = dict(
        x=N4,
        y=N4,
        sigma_x=N4,
        sigma_y=N4,
        weight=N4,
        color=np.zeros((4, 3)),
        x0=0.0,
        y0=0.0,
        pixelsize=1.0,
        nx=3,
        ny=3,
        gaussian=True,
    )
    case.update(change)
    if message is None:
        _render.render(**case)
    else:
        with pytest.raises(ValueError) as info:
            _render.render(**case)
        assert str(info.value) == message


def test_unaligned_arrays_are_read_safely():
    # Regression: see the drift test of the same name.
    case = small_case()
    shifted = dict(case)
    for k in ARRAYS:
        a = case[k]
        shifted[k] = np.zeros(a.nbytes + 1, np.uint8)[1:].view(a.dtype).reshape(a.shape)
        shifted[k][...] = a
        assert not shifted[k].flags.aligned
    assert_same_render(_render.render(**shifted), _render.render(**case))
