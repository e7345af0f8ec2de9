// Precompiled ahead of every test program's sources: GoogleTest and the standard library.
#pragma once

#include "cmake/precompiled.h"

#ifdef __cplusplus
#include <filesystem>
#include <gtest/gtest.h>
#endif
