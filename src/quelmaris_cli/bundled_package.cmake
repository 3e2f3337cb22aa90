# The packed agent package, copied into the build's resources folder beside the executable.
#
# The maker's agent release cannot be shipped from this repository, so a build packs one only
# when it is given: QD_BUNDLED_CLI_PACKAGE names the maker's .tgz and QD_BUNDLED_CLI_SHA256 its
# SHA-256, which configure checks. Without it the product packs nothing and Settings offers no
# install. A build with the test hooks packs the stand-in of resources/quelmaris-cli instead,
# whose package name and version no release of the agent carries, so that it can never be taken
# for (or installed over) a real agent.
set(QD_BUNDLED_CLI_PACKAGE "" CACHE FILEPATH "The maker's agent package (.tgz) to pack; empty: none")
set(QD_BUNDLED_CLI_SHA256 "" CACHE STRING "SHA-256 of QD_BUNDLED_CLI_PACKAGE (64 hexadecimal digits)")
set(QD_BUNDLED_CLI_DEV_DIR ${CMAKE_BINARY_DIR}/resources)
# Filled below when this build packs a package; empty values mean it packs none. Normal
# variables, so the generated header takes them rather than the cache entries.
set(qd_cli_package "")
set(qd_cli_sha256 "")
set(qd_cli_file_name "")
set(qd_cli_version "")

# The package's manifest, read from the tarball (npm packs it as package/package.json).
function(qd_cli_package_manifest tgz out_name out_version)
  execute_process(COMMAND tar -xzOf ${tgz} package/package.json
                  RESULT_VARIABLE rc OUTPUT_VARIABLE manifest ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${tgz} is not an npm package (no package/package.json): ${err}")
  endif()
  string(JSON name ERROR_VARIABLE name_err GET "${manifest}" name)
  string(JSON version ERROR_VARIABLE version_err GET "${manifest}" version)
  if(name_err OR version_err)
    message(FATAL_ERROR "${tgz}: package.json lacks a name or version")
  endif()
  # The install insists on detecting exactly this version afterwards, and detection reads
  # dot-separated numbers: any other form could never be verified.
  if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+(\\.[0-9]+)*$")
    message(FATAL_ERROR "${tgz}: version ${version} is not of the form N.N.N")
  endif()
  set(${out_name} ${name} PARENT_SCOPE)
  set(${out_version} ${version} PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${QD_BUNDLED_CLI_DEV_DIR})
if(NOT QD_BUNDLED_CLI_PACKAGE STREQUAL "")
  if(NOT EXISTS ${QD_BUNDLED_CLI_PACKAGE} OR IS_DIRECTORY ${QD_BUNDLED_CLI_PACKAGE})
    message(FATAL_ERROR "QD_BUNDLED_CLI_PACKAGE: ${QD_BUNDLED_CLI_PACKAGE} is not a file")
  endif()
  string(TOLOWER "${QD_BUNDLED_CLI_SHA256}" qd_cli_expected)
  if(NOT qd_cli_expected MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "QD_BUNDLED_CLI_SHA256 must give the SHA-256 of ${QD_BUNDLED_CLI_PACKAGE}")
  endif()
  string(LENGTH "${qd_cli_expected}" qd_cli_expected_length)
  file(SHA256 ${QD_BUNDLED_CLI_PACKAGE} qd_cli_actual)
  if(NOT qd_cli_expected_length EQUAL 64 OR NOT qd_cli_actual STREQUAL qd_cli_expected)
    message(FATAL_ERROR "QD_BUNDLED_CLI_SHA256 (${QD_BUNDLED_CLI_SHA256}) is not the SHA-256 of "
                        "${QD_BUNDLED_CLI_PACKAGE} (${qd_cli_actual})")
  endif()
  qd_cli_package_manifest(${QD_BUNDLED_CLI_PACKAGE} qd_cli_name qd_cli_version)
  get_filename_component(qd_cli_file_name ${QD_BUNDLED_CLI_PACKAGE} NAME)
  set(qd_cli_package ${QD_BUNDLED_CLI_DEV_DIR}/${qd_cli_file_name})
  configure_file(${QD_BUNDLED_CLI_PACKAGE} ${qd_cli_package} COPYONLY)
  set(qd_cli_sha256 ${qd_cli_actual})
elseif(QD_TEST_HOOKS)
  # Packed at configure time because its digest is built into the generated header; a change to
  # the package's files configures again. npm pack writes fixed times, owners and modes, so the
  # same sources give the same bytes.
  set(qd_cli_package_src ${PROJECT_SOURCE_DIR}/resources/quelmaris-cli)
  file(GLOB_RECURSE qd_cli_package_files CONFIGURE_DEPENDS ${qd_cli_package_src}/*)
  # The glob notices files coming and going; this, a file's content changing.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qd_cli_package_files})
  file(READ ${qd_cli_package_src}/package.json qd_cli_manifest)
  string(JSON qd_cli_name GET "${qd_cli_manifest}" name)
  string(JSON qd_cli_version GET "${qd_cli_manifest}" version)
  set(qd_cli_file_name ${qd_cli_name}-${qd_cli_version}.tgz)
  find_program(QD_NPM_PROGRAM npm)
  if(NOT QD_NPM_PROGRAM)
    message(FATAL_ERROR "npm is needed to pack the stand-in agent of the test build")
  endif()
  # The destination lies outside the package folder, or the tarball would pack itself.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env npm_config_update_notifier=false npm_config_offline=true
            npm_config_fund=false npm_config_audit=false npm_config_cache=${CMAKE_BINARY_DIR}/npm-pack-cache
            ${QD_NPM_PROGRAM} pack ${qd_cli_package_src} --pack-destination ${QD_BUNDLED_CLI_DEV_DIR} --silent
    RESULT_VARIABLE qd_cli_pack_rc OUTPUT_QUIET ERROR_VARIABLE qd_cli_pack_err)
  set(qd_cli_package ${QD_BUNDLED_CLI_DEV_DIR}/${qd_cli_file_name})
  if(NOT qd_cli_pack_rc EQUAL 0 OR NOT EXISTS ${qd_cli_package})
    message(FATAL_ERROR "npm pack of the stand-in agent failed: ${qd_cli_pack_err}")
  endif()
  file(SHA256 ${qd_cli_package} qd_cli_sha256)
endif()

# A package an earlier configuration packed must not stay where the development lookup of a
# build tree finds packages.
file(GLOB qd_cli_stale ${QD_BUNDLED_CLI_DEV_DIR}/*.tgz)
foreach(stale ${qd_cli_stale})
  if(NOT stale STREQUAL qd_cli_package)
    file(REMOVE ${stale})
  endif()
endforeach()

# The build tree's path is compiled in only with the test hooks, so the product keeps none of it.
if(QD_TEST_HOOKS)
  set(qd_cli_dev_dir_compiled ${QD_BUNDLED_CLI_DEV_DIR})
else()
  set(qd_cli_dev_dir_compiled "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/bundled_cli_config.hpp.in ${CMAKE_BINARY_DIR}/generated/bundled_cli_config.hpp @ONLY)
