// Precompiled once per build tree and reused by every GoogleTest program
// (tests/CMakeLists.txt): GoogleTest and GoogleMock alone are most of a small
// test file's compile time. Only headers from outside the project belong
// here; a project header would make every test rebuild when it changes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
