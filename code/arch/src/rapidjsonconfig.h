#pragma once
// Include before any RapidJSON header: the library's internal checks become our
// continuing assertions instead of assert(), the same in every translation unit.

#include "debug.h"

#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x) ZV_ASSERT(x)
#endif

#if defined(__SSE2__) && !defined(__SANITIZE_ADDRESS__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
