// GetMemoryMap as a caller meets it: the size it needs, then the platform's memory by
// type, sorted and in whole pages, with a key that changes when the map does.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Host/Platform/Simulation.h"
#include "SimTest.h"

using namespace sim;

namespace {

struct Map {
  EFI_STATUS status = 0;
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  std::vector<uint8_t> bytes;
  const EFI_MEMORY_DESCRIPTOR &At(size_t i) const {
    return *reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(bytes.data() + i * descriptorSize);
  }
  size_t Count() const { return descriptorSize == 0 ? 0 : size / descriptorSize; }
  std::optional<uint32_t> TypeAt(uint64_t address) const {
    for (size_t i = 0; i < Count(); ++i) {
      const EFI_MEMORY_DESCRIPTOR &d = At(i);
      if (address >= d.PhysicalStart && address - d.PhysicalStart < d.NumberOfPages * EFI_PAGE_SIZE) return d.Type;
    }
    return std::nullopt;
  }
};

// Asks for the size, then reads the map into a buffer of exactly that size.
Map ReadMap(Platform &p) {
  Map m;
  m.status = p.bootServices.GetMemoryMap(&m.size, nullptr, &m.key, &m.descriptorSize, &m.version);
  if (m.status != EFI_BUFFER_TOO_SMALL) return m;
  m.bytes.resize(m.size);
  m.status = p.bootServices.GetMemoryMap(&m.size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(m.bytes.data()), &m.key,
                                         &m.descriptorSize, &m.version);
  return m;
}

TEST(MemoryMap, AnswersItsSizeThenThePlatformsMemoryByType) {
  Scenario s = DefaultScenario();
  s.inSmm = true;
  Simulation sim(s);
  Platform &p = sim.platform();
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  void *runtimePool = nullptr;
  Map m;
  ASSERT_EQ(sim.Run("test", [&] {
                 EXPECT_EQ(p.bootServices.GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version),
                           EFI_BUFFER_TOO_SMALL);
                 p.bootServices.AllocatePool(EfiRuntimeServicesData, 16, &runtimePool);
                 m = ReadMap(p);
               }).outcome,
            Outcome::Completed);
  EXPECT_EQ(descriptorSize, 48u);
  EXPECT_EQ(version, 1u);
  ASSERT_EQ(m.status, EFI_SUCCESS);
  EXPECT_GT(m.size, size) << "the pool added a descriptor";
  ASSERT_EQ(m.size % 48, 0u);

  for (size_t i = 0; i < m.Count(); ++i) {
    const EFI_MEMORY_DESCRIPTOR &d = m.At(i);
    EXPECT_EQ(d.PhysicalStart % EFI_PAGE_SIZE, 0u);
    EXPECT_NE(d.NumberOfPages, 0u);
    if (i == 0) continue;
    const EFI_MEMORY_DESCRIPTOR &before = m.At(i - 1);
    const uint64_t end = before.PhysicalStart + before.NumberOfPages * EFI_PAGE_SIZE;
    EXPECT_LE(end, d.PhysicalStart) << "sorted, without overlap";
    EXPECT_FALSE(end == d.PhysicalStart && before.Type == d.Type) << "neighbours of one type are one descriptor";
  }
  const struct {
    const char *what;
    uint64_t address;
    std::optional<uint32_t> type;
  } places[] = {
      {"runtime pool", reinterpret_cast<uint64_t>(runtimePool), EfiRuntimeServicesData},
      {"the firmware's tables", reinterpret_cast<uint64_t>(&p.systemTable), EfiBootServicesData},
      {"FCH_SMI_CONTROL", 0xFED80298, EfiMemoryMappedIO},
      {"the memory-mapped flash", 0xFFFFF000, EfiMemoryMappedIO},
      {"SMRAM", p.memory.Smram().at(0).base, EfiReservedMemoryType},
      {"nothing", 0x4000000000ULL, std::nullopt},
  };
  for (const auto &place : places) EXPECT_EQ(m.TypeAt(place.address), place.type) << place.what;

  UINTN laterKey = 0;
  ASSERT_EQ(sim.Run("test", [&] {
                 p.bootServices.FreePool(runtimePool);
                 laterKey = ReadMap(p).key;
               }).outcome,
            Outcome::Completed);
  EXPECT_NE(laterKey, m.key) << "the map changed";
  simtest::ExpectFlagged(p, nullptr);
}

}  // namespace
