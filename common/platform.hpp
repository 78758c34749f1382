// What differs between compilers, in one place: the rest of the code is
// standard C++20 and uses these names.
#pragma once

// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined value, which its flow analysis reports once they are inlined;
// other compilers have no such warning to silence.
#if defined(__GNUC__) && !defined(__clang__)
#define NIMBRA_VECTOR_WARNINGS_OFF                                                             \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
        _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define NIMBRA_VECTOR_WARNINGS_ON _Pragma("GCC diagnostic pop")
#else
#define NIMBRA_VECTOR_WARNINGS_OFF
#define NIMBRA_VECTOR_WARNINGS_ON
#endif

// Whether a masked vector operation may compute the lanes it masks out.
// Clang's intrinsics are a full operation and a select, so those lanes are
// computed (and raise their floating-point flags); GCC's are the masked
// instructions, which leave them alone.
#if defined(__clang__)
#define NIMBRA_MASKED_LANES_COMPUTED 1
#else
#define NIMBRA_MASKED_LANES_COMPUTED 0
#endif
