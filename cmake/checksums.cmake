# Run by cpack after each generator, just before its package is moved into
# the package directory: SHA256SUMS lists the packages there and the one just
# made, so that after the last generator `sha256sum -c SHA256SUMS` checks
# them all.
file(GLOB packages ${CPACK_PACKAGE_DIRECTORY}/*.deb ${CPACK_PACKAGE_DIRECTORY}/*.tar.gz)
set(byName "")
foreach(package IN LISTS packages CPACK_PACKAGE_FILES)
  get_filename_component(name ${package} NAME)
  file(SHA256 ${package} sum)
  list(APPEND byName "${name}|${sum}")
endforeach()
list(SORT byName)
list(REMOVE_DUPLICATES byName)
set(sums "")
foreach(entry IN LISTS byName)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 sum)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
