# Run by cpack after each generator, just before its package is moved into
# the package directory: SHA256SUMS lists the packages there and the one just
# made, so that after the last generator `sha256sum -c SHA256SUMS` checks
# them all.

# cpack writes each member of a .deb's ar container (debian-binary,
# control.tar.gz, data.tar.gz) to disk under the builder's umask and copies
# its mode from there into the member's header: the header is set to 100644,
# as dpkg-deb writes it, so that the package is the same under any umask.
function(kestrom_normalize_deb deb)
  file(SIZE ${deb} size)
  set(offset 8) # past "!<arch>\n"
  file(WRITE ${deb}.mode "100644  ")
  while(offset LESS size)
    # Each member's header: name 16, time 12, owner 6, group 6, mode 8 and
    # size 10 bytes, then two of magic; its data is padded to an even size.
    file(READ ${deb} header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb}: no ar member at ${offset}")
    endif()
    math(EXPR mode_offset "${offset} + 40")
    execute_process(COMMAND dd if=${deb}.mode of=${deb} bs=1 seek=${mode_offset} count=8
                            conv=notrunc status=none
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${deb}: could not set the mode of its member at ${offset}")
    endif()
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
  file(REMOVE ${deb}.mode)
endfunction()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    kestrom_normalize_deb(${package})
  endif()
endforeach()

# The bill of materials, made when kestrom was linked (cmake/sbom.cmake),
# joins the packages.
if(NOT EXISTS "${CPACK_KESTROM_SBOM}")
  message(FATAL_ERROR "No bill of materials ${CPACK_KESTROM_SBOM}: build the sbom target")
endif()
file(COPY ${CPACK_KESTROM_SBOM} DESTINATION ${CPACK_PACKAGE_DIRECTORY})
file(GLOB packages ${CPACK_PACKAGE_DIRECTORY}/*.deb ${CPACK_PACKAGE_DIRECTORY}/*.tar.gz
     ${CPACK_PACKAGE_DIRECTORY}/*.spdx.json ${CPACK_PACKAGE_DIRECTORY}/*.rpm)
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
