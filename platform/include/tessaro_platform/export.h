/* Marks the public entry points of the platform library, which is built with
 * hidden visibility like the rest of the project. */
#pragma once

#if defined(TESSARO_PLATFORM_BUILDING)
#define TESSARO_PLATFORM_API __attribute__((visibility("default")))
#else
#define TESSARO_PLATFORM_API
#endif
