# Host build: the driver as two shared objects (PcdDisplayPolicyOverride TRUE and
# FALSE), the simulator library, dxe-sim, tests, and whatever else is present.
find_package(tomlplusplus REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(GTest REQUIRED)
# The CPU emulator that runs the shipped image (Host/Emulator).
find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)

# DXE_SANITIZE: a -fsanitize list (the host-asan preset gives "address,undefined"),
# applied to the driver images, the simulator, the tools and the tests alike.
# DXE_FUZZ (the fuzz preset, clang) adds libFuzzer's coverage to the driver images,
# the code under test, and links the fuzz targets with libFuzzer.
set(DXE_SANITIZE "" CACHE STRING "sanitizers for the host build, e.g. address,undefined")
option(DXE_FUZZ "build the fuzz targets with libFuzzer (clang only)" OFF)
if(DXE_SANITIZE)
  set(DXE_SANITIZE_FLAGS -fsanitize=${DXE_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # A null access by the driver faults as on hardware and the simulator reports that
  # run as a crash; the null check would abort the whole process instead.
  set(DXE_DRIVER_SANITIZE_FLAGS ${DXE_SANITIZE_FLAGS} -fno-sanitize=null)
  if(DXE_FUZZ)
    list(APPEND DXE_DRIVER_SANITIZE_FLAGS -fsanitize=fuzzer-no-link)
  endif()
  set(DXE_DRIVER_SANITIZE_LINK_FLAGS ${DXE_SANITIZE_FLAGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang links the sanitizer runtime into the executable only; the images take
    # its symbols from there when they are loaded.
    list(APPEND DXE_DRIVER_SANITIZE_LINK_FLAGS -Wl,-z,undefs)
  endif()
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")

# Each variant is self-contained and binds its own symbols, so both load side by side.
function(add_driver_variant name override)
  add_library(${name} SHARED ${DRIVER_SOURCES} "${CMAKE_SOURCE_DIR}/Arch/Host/CpuPrimitives.cpp")
  target_include_directories(${name} PRIVATE ${DRIVER_INCLUDE_DIRS} ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DRIVER_COMPILE_OPTIONS} ${DXE_DRIVER_SANITIZE_FLAGS})
  target_compile_definitions(${name} PRIVATE PCD_DISPLAY_POLICY_OVERRIDE=${override})
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic -Wl,-z,norelro -Wl,-z,now -Wl,--no-undefined
                      ${DXE_DRIVER_SANITIZE_LINK_FLAGS})
endfunction()
add_driver_variant(DisplayConfigDxe 1)
add_driver_variant(DisplayConfigDxeNoOverride 0)

file(GLOB_RECURSE HOST_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/Host/*.cpp")
add_library(HostSim STATIC ${HOST_SOURCES})
target_include_directories(HostSim PUBLIC ${DRIVER_INCLUDE_DIRS} ${CMAKE_SOURCE_DIR})
target_compile_options(HostSim PRIVATE -Wall -Wextra ${DXE_SANITIZE_FLAGS})
target_link_libraries(HostSim PUBLIC tomlplusplus::tomlplusplus nlohmann_json::nlohmann_json PkgConfig::UNICORN ${CMAKE_DL_LIBS})
target_link_options(HostSim PUBLIC ${DXE_SANITIZE_FLAGS})
# The simulator loads the images at run time; build them with it.
add_dependencies(HostSim DisplayConfigDxe DisplayConfigDxeNoOverride)

# The built-in board's main firmware volume is the driver's packaged volume, as the efi
# preset builds it (clang-14): the same bytes a platform's flash carries.
set(DXE_DEFAULT_VOLUME "${CMAKE_SOURCE_DIR}/build/efi/DisplayConfig.fv")
add_custom_target(DefaultBoardVolume
  COMMAND sh -c "test -f build/efi/build.ninja || ${CMAKE_COMMAND} --preset efi >/dev/null"
  COMMAND ${CMAKE_COMMAND} --build build/efi --target DisplayConfigVolume
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
  BYPRODUCTS "${DXE_DEFAULT_VOLUME}"
  COMMENT "DisplayConfig.fv (efi preset) for the built-in board"
  VERBATIM)
add_dependencies(HostSim DefaultBoardVolume)
target_compile_definitions(HostSim PRIVATE DXE_DEFAULT_VOLUME="${DXE_DEFAULT_VOLUME}")

file(GLOB DXE_SIM_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/Tools/dxe-sim/*.cpp")
add_executable(dxe-sim ${DXE_SIM_SOURCES})
target_link_libraries(dxe-sim PRIVATE HostSim CLI11::CLI11)
target_compile_definitions(dxe-sim PRIVATE DXE_SIM_VERSION="${PROJECT_VERSION}")
target_compile_options(dxe-sim PRIVATE -Wall -Wextra ${DXE_SANITIZE_FLAGS})

enable_testing()
add_subdirectory(Tests)
foreach(dir Fuzz Bench)
  if(EXISTS "${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endforeach()
