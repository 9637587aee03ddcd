# Deliberate misuses of the fitkern stub: mypy must refuse lines 9, 11, 12 and 13.
import fitkern
chi, nrm, chi4 = fitkern.chi2([1.0], [1.0], [], [], [[1, 1, 1, 1]], [[0.5]], [[0.5]], [[1.0]],
                              [1.0], [1.0])
gr, gi = fitkern.matsum(0.0, [1.0], [0.0], [1.0], [1.0])
frc = fitkern.kramskron([2.0], [1.0], [1.0, 1.0], [0.0, 1.0], [0.5, 0.5], "0")
version: str = fitkern.__version__
total: float = chi + nrm + chi4 + float(gr.sum() + gi.sum()) + float(frc.real.sum())
wrong_result: str = fitkern.chi2([1.0], [1.0], [], [], [[1, 1, 1, 1]], [[0.5]], [[0.5]],
                                 [[1.0]], [1.0], [1.0])[0]
fitkern.matsum(0.0, [1.0], [0.0], [1.0])
fitkern.kramskron(om=[2.0], f0=[1.0], wb=[1.0], x0=[0.0], dhx=[0.5], en=0.0, extra=1)
complex_values: str = fitkern.kramskron([2.0], [1.0], [1.0], [0.0], [0.5], 0.0)
