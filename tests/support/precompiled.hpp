// What the test executables precompile: the engine's common headers and GoogleTest (see
// engine/core/precompiled.hpp). No file includes this one.
#pragma once

#include <gtest/gtest.h>

#include "engine/core/precompiled.hpp"
