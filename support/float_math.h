// Single-precision e^x, ln x and x^y for the render loops: a scalar form
// and a 4-lane SSE2 form for the x86-64 baseline, and an 8-lane AVX2 form
// and a 16-lane AVX-512 form beside them.
//
// Every function converts its float input to double (exactly), runs a
// double-precision core with a relative error of a few 1e-16, and rounds
// once to float. The result is within 1 ULP of the correctly rounded value
// everywhere and correctly rounded except where the exact value lies within
// about 1e-15 (relative) of a halfway point between two floats. Overflow,
// underflow and subnormal results come out of that last double -> float
// rounding, so they are rounded correctly too.
//
// The AVX2 form of each function does the same IEEE operations in the same
// order as the scalar form, two halves of four doubles at a time, and
// replaces the special cases by blends where the scalar form returns early;
// the SSE2 form does the AVX2 form's operations on two halves of two
// doubles, with and/andnot/or for the blends. All give the same bits for
// every input, NaN results included: an
// input NaN comes back quieted (x + x), a NaN made from numbers (ln of a
// negative number, a negative number to a non-integer power) is the fixed
// quiet NaN 0x7fc00000.
//
// Rules for all forms: no FMA (the products and sums in every form must
// round separately), no libm, no lookup tables, no state; rounding to an
// integer is the 1.5 * 2^52 addition, which depends only on the (default,
// to-nearest) rounding mode. Built with -ffp-contract=off -fno-fast-math.
//
// The forms live in headers of their own, each one compiling alone, and
// this header includes them all:
//   float_math_constants.h  the constants and polynomial coefficients they share
//   float_math_scalar.h     exp_f, log_f, pow_f and their double cores
//   float_math_sse2.h       exp_f4, log_f4, pow_f4, their stages and n-group forms
//   float_math_avx2.h       exp_f8, log_f8, pow_f8, their stages and n-group forms
//   float_math_avx512.h     exp_f16, log_f16, pow_f16 (the AVX2 form on 16 lanes)
// Each form mirrors the scalar one operation by operation; a change to one
// form's arithmetic is a change to all three.
#pragma once

#include <support/float_math_constants.h>
#include <support/float_math_scalar.h>
#include <support/float_math_sse2.h>
#include <support/float_math_avx2.h>
#include <support/float_math_avx512.h>
#include <support/simd_path.h>
