# DisplayConfigDxe.efi: PE32+ for x86-64, EFI boot-service driver, built with clang
# for the Windows x64 ABI and linked with lld-link. No host header or library is used.
find_program(LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Sized for flash: -Oz with link-time optimisation across the image, and no jump
# tables (each costs a table in .rdata and its relocations).
set(EFI_COMPILE_OPTIONS
    --target=x86_64-unknown-windows -nostdlibinc -mno-red-zone -mgeneral-regs-only -fshort-wchar -fno-ms-extensions
    -Oz -flto -fno-jump-tables -ffunction-sections -fdata-sections ${DRIVER_COMPILE_OPTIONS})

# One object library per image, so the link step below sees plain objects.
function(add_efi_objects name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PRIVATE ${DRIVER_INCLUDE_DIRS} ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${EFI_COMPILE_OPTIONS})
endfunction()

# Links objects into an EFI image of the given subsystem. The image is reproducible:
# the COFF time stamp is 0, /debug:none leaves out the debug directory and with it any
# PDB path, and the objects go to the linker in source order. (/Brepro would do as
# well, but adds a debug directory entry that costs the image 32 bytes.) The linker's
# map goes beside it (name.map: the simulator names the image's functions and globals
# by it); it changes nothing in the image. /filealign:16 starts each section 16 bytes
# apart in the file rather than the PE default of 512: a UEFI loader copies every
# section to its page-aligned place, so the file's padding only costs flash, as do the
# DOS program and the unused data directories the linker writes, which
# Tools/trim-pe-headers.py then takes out.
function(add_efi_image name subsystem entry objects_target)
  set(out "${CMAKE_BINARY_DIR}/${name}.efi")
  add_custom_command(
    OUTPUT ${out} ${CMAKE_BINARY_DIR}/${name}.map
    COMMAND ${LLD_LINK} /nologo /machine:x64 /subsystem:${subsystem} /entry:${entry} /dll /nodefaultlib
            /opt:ref /opt:icf /filealign:16 /debug:none /timestamp:0
            /out:${out} /map:${CMAKE_BINARY_DIR}/${name}.map $<TARGET_OBJECTS:${objects_target}>
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/Tools/trim-pe-headers.py ${out}
    DEPENDS ${objects_target} $<TARGET_OBJECTS:${objects_target}> ${CMAKE_SOURCE_DIR}/Tools/trim-pe-headers.py
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}.efi")
  add_custom_target(${name} ALL DEPENDS ${out})
endfunction()

set(EFI_DRIVER_SOURCES ${DRIVER_SOURCES}
    "${CMAKE_SOURCE_DIR}/Arch/X64/CpuPrimitives.cpp"
    "${CMAKE_SOURCE_DIR}/Arch/X64/CompilerSupport.cpp")
add_efi_objects(DisplayConfigDxeObjects ${EFI_DRIVER_SOURCES})
add_efi_image(DisplayConfigDxe efi_boot_service_driver _ModuleEntryPoint DisplayConfigDxeObjects)

# The same driver built with PcdDisplayPolicyOverride FALSE.
add_efi_objects(DisplayConfigDxePolicyOverrideOffObjects ${EFI_DRIVER_SOURCES})
target_compile_definitions(DisplayConfigDxePolicyOverrideOffObjects PRIVATE PCD_DISPLAY_POLICY_OVERRIDE=0)
add_efi_image(DisplayConfigDxe-PolicyOverrideOff efi_boot_service_driver _ModuleEntryPoint
              DisplayConfigDxePolicyOverrideOffObjects)

# The driver as a platform's flash takes it: DisplayConfigDxe.ffs (its FFS file) and
# DisplayConfig.fv (a firmware volume holding that file).
set(FWPACK "${CMAKE_SOURCE_DIR}/Tools/fwpack.py")
add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/DisplayConfigDxe.ffs" "${CMAKE_BINARY_DIR}/DisplayConfig.fv"
  COMMAND Python3::Interpreter ${FWPACK} ffs DisplayConfigDxe.efi DisplayConfigDxe.ffs
  COMMAND Python3::Interpreter ${FWPACK} fv DisplayConfig.fv DisplayConfigDxe.ffs
  DEPENDS "${CMAKE_BINARY_DIR}/DisplayConfigDxe.efi" ${FWPACK}
  WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
  COMMENT "Packing DisplayConfigDxe.ffs and DisplayConfig.fv")
add_custom_target(DisplayConfigVolume ALL DEPENDS "${CMAKE_BINARY_DIR}/DisplayConfig.fv")

if(EXISTS "${CMAKE_SOURCE_DIR}/Integration/CMakeLists.txt")
  add_subdirectory(Integration)
endif()

# Small images that break the calling convention or the memory rules on purpose: the
# simulator's emulator must catch each (Tests/Emulator/).
foreach(test_image ClobberRbx:ClobberEntry ReadPastPool:ReadPastEntry MisalignedCall:MisalignedEntry
                   ReadPastHandedOut:ReadPastHandedOutEntry SmmWriteOut:SmmWriteOutEntry)
  string(REPLACE ":" ";" parts ${test_image})
  list(GET parts 0 image_name)
  list(GET parts 1 image_entry)
  add_efi_objects(Emu${image_name}Objects "${CMAKE_SOURCE_DIR}/Tests/Emulator/Images/${image_name}.cpp")
  add_efi_image(Emu${image_name} efi_boot_service_driver ${image_entry} Emu${image_name}Objects)
endforeach()
