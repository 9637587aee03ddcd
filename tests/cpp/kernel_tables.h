// The kernels' tables of targets, defined beside their exported entry points
// (fitkern/entry_points.cpp), as the C++ tests and the benchmark probe reach
// them: chi2_targets(), matsum_targets(), kramskron_targets().
#ifndef FITKERN_TESTS_KERNEL_TABLES_H
#define FITKERN_TESTS_KERNEL_TABLES_H

#include "../../fitkern/fitkern.h"
#include "../../fitkern/targets.h"

#endif
