# Read by cpack before it runs the install step: the browsers' manifests are the package's
# postinst's to write, not files of the package.
set(ENV{PV_PACKAGING} 1)
