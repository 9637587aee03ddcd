// The parts of a call's storage that are off the common path.
#include "call_frame.h"

#include <new>

namespace fitkern {

void HeldArray::hold_base(PyArrayObject *array, PyObject *base) noexcept {
    base_ = Py_NewRef(base);
    const MemoryOf memory = memory_of(array);
    if (memory.kind != Memory::Array) return;
    owner_ = Py_NewRef(reinterpret_cast<PyObject *>(memory.owner));
    owner_bound_ = {PyArray_DATA(memory.owner), Place::count_of(memory.owner)};
}

double *PrivateCopy::reserve(std::size_t n) noexcept {
    if (n <= kOnStack) return on_stack_;
    on_heap_.reset(new (std::nothrow) double[n]);
    if (!on_heap_) PyErr_NoMemory();
    return on_heap_.get();
}

}  // namespace fitkern
