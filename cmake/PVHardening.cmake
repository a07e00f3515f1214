# Debian's hardening flags (what dpkg-buildflags gives with hardening=+all: PIE, the strong stack
# protector, _FORTIFY_SOURCE=2, full RELRO and BIND_NOW) for every target of the build, so that
# the host the tests run is the host that is packaged. The sanitizer and fuzz builds leave them
# out: their run-time checks already catch what these stop, and _FORTIFY_SOURCE's checked
# functions hide accesses from AddressSanitizer.

option(PV_HARDEN "Build with stack protector, _FORTIFY_SOURCE, PIE, full RELRO and BIND_NOW" ON)

if(PV_HARDEN AND NOT PV_SANITIZE AND NOT PV_FUZZ)
  # With CMAKE_POSITION_INDEPENDENT_CODE this links executables with -pie.
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # The checked functions need the optimiser, an unoptimised build would only warn; a compiler
  # that defines the macro already would warn about the redefinition.
  add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
