# Read by cpack before it runs the install step: the browsers' manifests are the package's
# postinst's to write, not files of the package.
set(ENV{PV_PACKAGING} 1)

# Every path in the package's files (the manifests' launcher, penvault-manifests, the manual
# pages) is the build's install prefix, and Debian's places are below /usr and /etc.
if(NOT CPACK_PV_BUILD_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR
    "The Debian package installs below /usr and /etc, and this build was configured for "
    "${CPACK_PV_BUILD_PREFIX}: configure it for /usr (cmake -DCMAKE_INSTALL_PREFIX=/usr) and "
    "build the package again.")
endif()
