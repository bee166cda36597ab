// Precompiled for the test support library and every test executable: the core set and
// GoogleTest, which every test file parses otherwise.
#pragma once
#include "daemon/pch.hpp"

#include <gtest/gtest.h>
