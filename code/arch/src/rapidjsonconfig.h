#pragma once
// Include before any RapidJSON header: the library's internal checks become our
// continuing assertions instead of assert(), the same in every translation unit.

#include "debug.h"

#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x) ZV_ASSERT(x)
#endif

// The SSE2 scan reads whole aligned 16-byte words, past a string's end: sanitizers
// would take those reads for faults of ours.
#if defined(__SSE2__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
