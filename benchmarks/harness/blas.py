"""How many threads the BLAS under NumPy may use during a benchmark run.

A NumPy peer that calls BLAS (the matmul forms) runs on one thread or on all
of them; both are fair comparisons, and both are reported. They are timed in
separate processes: a multi-threaded BLAS keeps threads spinning after each
call, which slows whatever runs next in the same process, fitkern included.
"""
import contextlib

CHOICES = ("one", "all")


def limit(choice):
    """A context in which BLAS uses one thread, or all it would by itself,
    and a description of what was found."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return contextlib.nullcontext(), {"blas_threads": f"{choice} asked, but threadpoolctl "
                                          "is not installed: BLAS runs as it starts"}
    context = threadpool_limits(limits=1, user_api="blas") if choice == "one" else \
        contextlib.nullcontext()
    return context, {"blas_threads": choice}


def describe():
    """The BLAS libraries loaded and their thread counts, as they stand now."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "unknown (threadpoolctl is not installed)"
    pools = [f"{p.get('internal_api')} {p.get('version')} with {p.get('num_threads')} threads"
             for p in threadpool_info() if p.get("user_api") == "blas"]
    return "; ".join(pools) or "none loaded"
