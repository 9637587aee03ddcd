// The texts that a routine's description gives its arguments.
#include "routine_def.h"

#include <cstdio>
#include <iterator>

namespace fitkern {

// Words the errors for arguments that fail to convert: conversion_message picks a sentence by the
// argument's kind, and ordinal supplies the place word for those in the Python signature.
const char *ordinal(int position) {
    static const char *const names[] = {"",    "1st", "2nd", "3rd", "4th", "5th",
                                        "6th", "7th", "8th", "9th", "10th"};
    // Slot 0 is a filler so that positions index directly: 3 gives "3rd". Raising kMaxParams needs
    // new names here too.
    static_assert(std::size(names) == kMaxParams + 1, "an ordinal for every position");
    return names[position];
}

// snprintf cuts a long message to fit `size`, terminator included.
void conversion_message(char *out, std::size_t size, const char *routine, const ArgDef &arg) {
    switch (arg.kind) {
    case ArgKind::Scalar:
        std::snprintf(out, size, "fitkern.%s() %s argument (%s) can't be converted to double",
                      routine, ordinal(arg.position), arg.name);
        break;
    case ArgKind::Input:
        std::snprintf(out, size,
                      "failed in converting %s argument `%s' of fitkern.%s to C/Fortran array",
                      ordinal(arg.position), arg.name, routine);
        break;
    case ArgKind::Hidden:
        // Hidden outputs have position 0, so no ordinal is given.
        std::snprintf(out, size,
                      "failed in converting hidden `%s' of fitkern.%s to C/Fortran array", arg.name,
                      routine);
        break;
    }
}

}  // namespace fitkern
