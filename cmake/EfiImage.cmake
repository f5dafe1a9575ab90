# DisplayConfigDxe.efi: PE32+ for x86-64, EFI boot-service driver, built with clang
# for the Windows x64 ABI and linked with lld-link. No host header or library is used.
find_program(LLD_LINK NAMES lld-link-14 lld-link REQUIRED)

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

# Links objects into an EFI image of the given subsystem, with the linker's map beside it
# (name.map: the simulator names the image's functions and globals by it).
function(add_efi_image name subsystem entry objects_target)
  set(out "${CMAKE_BINARY_DIR}/${name}.efi")
  add_custom_command(
    OUTPUT ${out} ${CMAKE_BINARY_DIR}/${name}.map
    COMMAND ${LLD_LINK} /nologo /machine:x64 /subsystem:${subsystem} /entry:${entry} /dll /nodefaultlib
            /opt:ref /opt:icf /merge:.rdata=.text /filealign:32 /debug:none
            /out:${out} /map:${CMAKE_BINARY_DIR}/${name}.map $<TARGET_OBJECTS:${objects_target}>
    DEPENDS ${objects_target} $<TARGET_OBJECTS:${objects_target}>
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}.efi")
  add_custom_target(${name} ALL DEPENDS ${out})
endfunction()

add_efi_objects(DisplayConfigDxeObjects ${DRIVER_SOURCES}
                "${CMAKE_SOURCE_DIR}/Arch/X64/CpuPrimitives.cpp"
                "${CMAKE_SOURCE_DIR}/Arch/X64/CompilerSupport.cpp")
add_efi_image(DisplayConfigDxe efi_boot_service_driver _ModuleEntryPoint DisplayConfigDxeObjects)

if(EXISTS "${CMAKE_SOURCE_DIR}/Integration/CMakeLists.txt")
  add_subdirectory(Integration)
endif()

# Small images that break the calling convention or the memory rules on purpose: the
# simulator's emulator must catch each (Tests/Emulator/).
foreach(test_image ClobberRbx:ClobberEntry ReadPastPool:ReadPastEntry MisalignedCall:MisalignedEntry)
  string(REPLACE ":" ";" parts ${test_image})
  list(GET parts 0 image_name)
  list(GET parts 1 image_entry)
  add_efi_objects(Emu${image_name}Objects "${CMAKE_SOURCE_DIR}/Tests/Emulator/Images/${image_name}.cpp")
  add_efi_image(Emu${image_name} efi_boot_service_driver ${image_entry} Emu${image_name}Objects)
endforeach()
