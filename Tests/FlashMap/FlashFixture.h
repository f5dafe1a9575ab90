// A small flash (1 MiB below 4 GiB) with a map built from regions given in TOML.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Host/Platform/Simulation.h"
#include "Host/FlashMap/FlashImage.h"
#include "Library/FlashMapLib.h"

namespace flashtest {

inline std::string Flash(const std::string &extra) {
  return "[flash]\nsize = 0x100000\n" + extra;
}

inline std::string Region(const std::string &type, uint64_t offset, uint64_t size, const std::string &more = "") {
  return "[[flash.region]]\ntype = \"" + type + "\"\noffset = " + std::to_string(offset) +
         "\nsize = " + std::to_string(size) + "\n" + more + "\n";
}

inline uint64_t FlashBase(sim::Simulation &sim) { return sim.platform().Find<sim::FlashImage>()->base; }

}  // namespace flashtest
