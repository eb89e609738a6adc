# A software bill of materials beside each target's packages, in SPDX 2.3's
# JSON, for vulnerability scanners: kestrom by its binary's SHA-256, and
# each library the static binary carries, at the exact Debian version the
# copyright file names, with the Debian source package's purl (and the C
# library's CPE) by which scanners find its advisories.
#   include(cmake/sbom.cmake)      kestrom_sbom_component(...) per library,
#                                  then kestrom_sbom() once names are known
#   cmake -DTEMPLATE=... -DBINARY=... -DOUT=... -P cmake/sbom.cmake
# The second form runs once kestrom is linked: the binary's SHA-256 is the
# one thing configuring cannot know.
if(CMAKE_SCRIPT_MODE_FILE)
  file(SHA256 "${BINARY}" sum)
  file(READ "${TEMPLATE}" text)
  string(REPLACE "@KESTROM_BINARY_SHA256@" "${sum}" text "${text}")
  file(WRITE "${OUT}" "${text}")
  return()
endif()

# kestrom_json_escape(VALUE OUT): VALUE as the inside of a JSON string.
function(kestrom_json_escape value out)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# kestrom_purl_escape(VALUE OUT): VALUE as a part of a purl, where a Debian
# version's "+" and epoch's ":" are percent-encoded.
function(kestrom_purl_escape value out)
  string(REPLACE "%" "%25" value "${value}")
  string(REPLACE "+" "%2B" value "${value}")
  string(REPLACE ":" "%3A" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The distribution the toolchain's packages are from, as the purl's
# qualifier by which a scanner picks that distribution's advisories.
file(STRINGS /etc/os-release os_release REGEX "^(ID|VERSION_ID)=")
set(KESTROM_SBOM_DISTRO "")
foreach(line IN LISTS os_release)
  if(line MATCHES "^ID=\"?([^\"]*)")
    string(PREPEND KESTROM_SBOM_DISTRO "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^VERSION_ID=\"?([^\"]*)")
    string(APPEND KESTROM_SBOM_DISTRO "-${CMAKE_MATCH_1}")
  endif()
endforeach()
set_property(GLOBAL PROPERTY KESTROM_SBOM_PACKAGES "")
set_property(GLOBAL PROPERTY KESTROM_SBOM_RELATIONSHIPS "")

# kestrom_sbom_component(ARCHIVE LICENSE PACKAGE VERSION SOURCE
# SOURCE_VERSION COPYRIGHT): one library the binary carries, by the name of
# the first archive of its Files paragraph, that paragraph's license, the
# Debian package that holds the archive, its source package and its
# holders, one a line.
function(kestrom_sbom_component archive license package version source source_version
         copyright)
  # The copyright file's license name, as SPDX writes it (CMakeLists.txt).
  kestrom_spdx("${license}" license)
  string(REGEX REPLACE "\\.a$" "" name "${archive}")
  set(security "")
  if(archive STREQUAL "libc.a")
    # Advisories name the C library by its upstream version, which a cross
    # toolchain's package carries as well, under the vendor and product
    # that NVD gives it.
    if(KESTROM_C_LIBRARY STREQUAL musl)
      set(name musl)
      set(cpe musl-libc:musl)
    else()
      set(name glibc)
      set(cpe gnu:glibc)
    endif()
    string(REGEX REPLACE "^[0-9]+:" "" upstream "${version}")
    string(REGEX REPLACE "-[^-]*$" "" upstream "${upstream}")
    string(CONFIGURE [=[,
        {
          "referenceCategory": "SECURITY",
          "referenceType": "cpe23Type",
          "referenceLocator": "cpe:2.3:a:@cpe@:@upstream@:*:*:*:*:*:*:*"
        }]=] security @ONLY)
  endif()
  string(REPLACE "\n" "\nCopyright (C) " copyright "${copyright}")
  string(REPLACE "+" "x" id "${name}")
  string(REGEX REPLACE "[^A-Za-z0-9.-]" "-" id "SPDXRef-${id}")
  kestrom_purl_escape("${source}" purl_source)
  kestrom_purl_escape("${source_version}" purl_version)
  set(distro "")
  if(KESTROM_SBOM_DISTRO)
    set(distro "&distro=${KESTROM_SBOM_DISTRO}")
  endif()
  set(origin "Debian's package ${package} ${version}, built from its source package ${source} \
${source_version}")
  foreach(field IN ITEMS name version origin copyright)
    kestrom_json_escape("${${field}}" ${field})
  endforeach()
  string(CONFIGURE [=[,
    {
      "SPDXID": "@id@",
      "name": "@name@",
      "versionInfo": "@version@",
      "supplier": "Organization: Debian",
      "downloadLocation": "https://snapshot.debian.org/package/@purl_source@/@purl_version@/",
      "sourceInfo": "@origin@",
      "filesAnalyzed": false,
      "licenseConcluded": "NOASSERTION",
      "licenseDeclared": "@license@",
      "copyrightText": "Copyright (C) @copyright@",
      "primaryPackagePurpose": "LIBRARY",
      "externalRefs": [
        {
          "referenceCategory": "PACKAGE-MANAGER",
          "referenceType": "purl",
          "referenceLocator": "pkg:deb/debian/@purl_source@@@purl_version@?arch=source@distro@"
        }@security@
      ]
    }]=] entry @ONLY)
  set_property(GLOBAL APPEND_STRING PROPERTY KESTROM_SBOM_PACKAGES "${entry}")
  string(CONFIGURE [=[,
    {
      "spdxElementId": "SPDXRef-kestrom",
      "relationshipType": "CONTAINS",
      "relatedSpdxElement": "@id@"
    }]=] entry @ONLY)
  set_property(GLOBAL APPEND_STRING PROPERTY KESTROM_SBOM_RELATIONSHIPS "${entry}")
endfunction()

# kestrom_sbom(): the document, KESTROM_ARCHIVE_NAME.spdx.json in the build
# directory, made again whenever kestrom is linked, and named to cpack in
# CPACK_KESTROM_SBOM so that it joins the packages and SHA256SUMS. Its date
# is the packages' own, so that two builds of one tree give the same bytes.
function(kestrom_sbom)
  set(had_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${KESTROM_SOURCE_DATE_EPOCH}")
  string(TIMESTAMP KESTROM_SBOM_CREATED "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${had_epoch}")
  file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE copyright REGEX "^Copyright " LIMIT_COUNT 1)
  kestrom_json_escape("${copyright}" KESTROM_SBOM_COPYRIGHT)
  get_property(KESTROM_SBOM_PACKAGES GLOBAL PROPERTY KESTROM_SBOM_PACKAGES)
  get_property(KESTROM_SBOM_RELATIONSHIPS GLOBAL PROPERTY KESTROM_SBOM_RELATIONSHIPS)
  # Left for the script above to fill in.
  set(KESTROM_BINARY_SHA256 "@KESTROM_BINARY_SHA256@")
  set(template ${CMAKE_BINARY_DIR}/sbom/kestrom.spdx.json.in)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/sbom.json.in ${template} @ONLY)
  set(sbom ${CMAKE_BINARY_DIR}/${KESTROM_ARCHIVE_NAME}.spdx.json)
  add_custom_command(
    OUTPUT ${sbom}
    COMMAND ${CMAKE_COMMAND} -DTEMPLATE=${template} -DBINARY=$<TARGET_FILE:kestrom>
            -DOUT=${sbom} -P ${CMAKE_SOURCE_DIR}/cmake/sbom.cmake
    DEPENDS kestrom ${template} ${CMAKE_SOURCE_DIR}/cmake/sbom.cmake VERBATIM)
  add_custom_target(sbom ALL DEPENDS ${sbom})
  set(CPACK_KESTROM_SBOM ${sbom} PARENT_SCOPE)
endfunction()
