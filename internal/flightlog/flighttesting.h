// Shared fixture of the flight log tests: a temporary flights folder and a
// fixed local zone with summer time, so file names and local times are the
// same on every machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/testing.h"

namespace flighttesting {

class FlightsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  base::testing::TempDir tmp;
  std::filesystem::path dir() const { return tmp.path / "flights"; }
};

}  // namespace flighttesting
