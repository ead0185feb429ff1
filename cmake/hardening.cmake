# velto_harden(<target>): the hardening of everything the packages ship (the library,
# the tools, and the simulator code linked into velto-print-render): stack protection,
# fortified C library calls in optimised builds, full RELRO with immediate binding, a
# non-executable stack; executables are position-independent (PIE).
# Fortification level 3 also checks buffers whose size is only known at run time; it
# needs the compiler's dynamic object size and glibc 2.34, else level 2 is used.
# tests/check_hardening.sh reads all of this back from the built files.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)
check_pie_supported()
check_cxx_compiler_flag(-fstack-clash-protection VELTO_HAS_STACK_CLASH)
check_cxx_source_compiles("
#include <features.h>
#if !defined(__has_builtin) || !__has_builtin(__builtin_dynamic_object_size)
#error no dynamic object size
#endif
#if !__GLIBC_PREREQ(2, 34)
#error C library without level 3
#endif
int main() { return 0; }" VELTO_HAS_FORTIFY3)
if(VELTO_HAS_FORTIFY3)
  set(VELTO_FORTIFY_LEVEL 3)
else()
  set(VELTO_FORTIFY_LEVEL 2)
endif()

function(velto_harden target)
  target_compile_options(${target} PRIVATE -fstack-protector-strong
    $<$<BOOL:${VELTO_HAS_STACK_CLASH}>:-fstack-clash-protection>
    $<$<AND:$<CONFIG:Release,RelWithDebInfo,MinSizeRel>,$<NOT:$<BOOL:${VELTO_SANITIZE}>>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${VELTO_FORTIFY_LEVEL}>)
  get_target_property(_type ${target} TYPE)
  if(NOT _type STREQUAL "STATIC_LIBRARY")
    target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
  endif()
  if(_type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()
