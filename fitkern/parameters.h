// A kernel's parameter list and its arguments, spelled from the type of its
// exported entry point (fitkern.h), where alone they are written out: for
// the entry points (entry_points.cpp) and for the units that define a
// kernel through a description of its arguments of their own (chi2.cpp).
#ifndef FITKERN_PARAMETERS_H
#define FITKERN_PARAMETERS_H

#include <cstddef>
#include <tuple>

namespace fitkern {

// The type of an entry point's parameter I.
template <typename Fn>
struct Signature;
template <typename... Args>
struct Signature<void(Args...)> {
    static constexpr std::size_t count = sizeof...(Args);
    template <std::size_t I>
    using Parameter = std::tuple_element_t<I, std::tuple<Args...>>;
};

template <typename Fn, std::size_t I>
using Parameter = typename Signature<Fn>::template Parameter<I>;

}  // namespace fitkern

// The parameter list of the entry point name_ of `arity` parameters, as
// a0, a1, ..., and its arguments (kernels take up to 20 parameters); an
// arity past the entry point's does not compile.
#define FITKERN_PARAMETER_LIST(name, arity) FITKERN_SEQUENCE_##arity(FITKERN_PARAMETER, name)
#define FITKERN_ARGUMENT_LIST(name, arity) FITKERN_SEQUENCE_##arity(FITKERN_ARGUMENT, name)

#define FITKERN_PARAMETER(i, name) fitkern::Parameter<decltype(::name##_), i> a##i
#define FITKERN_ARGUMENT(i, name) a##i

#define FITKERN_SEQUENCE_1(M, x) M(0, x)
#define FITKERN_SEQUENCE_2(M, x) FITKERN_SEQUENCE_1(M, x), M(1, x)
#define FITKERN_SEQUENCE_3(M, x) FITKERN_SEQUENCE_2(M, x), M(2, x)
#define FITKERN_SEQUENCE_4(M, x) FITKERN_SEQUENCE_3(M, x), M(3, x)
#define FITKERN_SEQUENCE_5(M, x) FITKERN_SEQUENCE_4(M, x), M(4, x)
#define FITKERN_SEQUENCE_6(M, x) FITKERN_SEQUENCE_5(M, x), M(5, x)
#define FITKERN_SEQUENCE_7(M, x) FITKERN_SEQUENCE_6(M, x), M(6, x)
#define FITKERN_SEQUENCE_8(M, x) FITKERN_SEQUENCE_7(M, x), M(7, x)
#define FITKERN_SEQUENCE_9(M, x) FITKERN_SEQUENCE_8(M, x), M(8, x)
#define FITKERN_SEQUENCE_10(M, x) FITKERN_SEQUENCE_9(M, x), M(9, x)
#define FITKERN_SEQUENCE_11(M, x) FITKERN_SEQUENCE_10(M, x), M(10, x)
#define FITKERN_SEQUENCE_12(M, x) FITKERN_SEQUENCE_11(M, x), M(11, x)
#define FITKERN_SEQUENCE_13(M, x) FITKERN_SEQUENCE_12(M, x), M(12, x)
#define FITKERN_SEQUENCE_14(M, x) FITKERN_SEQUENCE_13(M, x), M(13, x)
#define FITKERN_SEQUENCE_15(M, x) FITKERN_SEQUENCE_14(M, x), M(14, x)
#define FITKERN_SEQUENCE_16(M, x) FITKERN_SEQUENCE_15(M, x), M(15, x)
#define FITKERN_SEQUENCE_17(M, x) FITKERN_SEQUENCE_16(M, x), M(16, x)
#define FITKERN_SEQUENCE_18(M, x) FITKERN_SEQUENCE_17(M, x), M(17, x)
#define FITKERN_SEQUENCE_19(M, x) FITKERN_SEQUENCE_18(M, x), M(18, x)
#define FITKERN_SEQUENCE_20(M, x) FITKERN_SEQUENCE_19(M, x), M(19, x)

#endif
