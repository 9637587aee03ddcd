# Types of the fitkern extension module.
#
# Every array argument takes anything that converts to a float64 array
# (arrays, nested lists, scalars); `en` takes anything that converts to a
# float. Results are new arrays or floats.
from typing import Any, Final, Sequence, SupportsFloat, SupportsIndex, Tuple, Union, final

import numpy as np
import numpy.typing as npt

__version__: Final[str]

_Array = npt.ArrayLike
# What float() takes, a complex (its real part), or a sequence or array whose
# first item converts.
_Scalar = Union[SupportsFloat, SupportsIndex, str, bytes, complex, Sequence[Any], npt.NDArray[Any]]

class _Routine:
    # A routine object (type `fortran`); it also keeps attributes set on it.
    _cpointer: object  # capsule holding the kernel's C entry address
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

@final
class _Chi2(_Routine):
    def __call__(
        self,
        gweigh: _Array,
        vary: _Array,
        gwfix: _Array,
        fixed: _Array,
        sqmc: _Array,
        ifunr: _Array,
        ifuni: _Array,
        ders: _Array,
        expand: _Array,
        expand_sig: _Array,
    ) -> Tuple[float, float, float]: ...

@final
class _Matsum(_Routine):
    def __call__(
        self, en: _Scalar, iom: _Array, x0: _Array, dh: _Array, wb: _Array
    ) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...

@final
class _Kramskron(_Routine):
    def __call__(
        self, om: _Array, f0: _Array, wb: _Array, x0: _Array, dhx: _Array, en: _Scalar
    ) -> npt.NDArray[np.complex128]: ...

chi2: Final[_Chi2]
matsum: Final[_Matsum]
kramskron: Final[_Kramskron]
