# The packed agent package: npm pack of resources/quelmaris-cli into the build's resources
# folder, beside the executable. Packed at configure time because its digest is built into the
# generated header; a change to the package's files configures again. npm pack writes fixed
# times, owners and modes, so the same sources give the same bytes.
set(QD_BUNDLED_CLI_SHA256 "" CACHE STRING "Expected SHA-256 of the packed agent package; empty: the package this build packs")
set(qd_cli_package_src ${PROJECT_SOURCE_DIR}/resources/quelmaris-cli)
set(QD_BUNDLED_CLI_DEV_DIR ${CMAKE_BINARY_DIR}/resources)
set(qd_cli_package ${QD_BUNDLED_CLI_DEV_DIR}/quelmaris-cli-1.13.45.tgz)
file(GLOB_RECURSE qd_cli_package_files CONFIGURE_DEPENDS ${qd_cli_package_src}/*)
find_program(QD_NPM_PROGRAM npm)
if(QD_NPM_PROGRAM AND qd_cli_package_files)
  file(MAKE_DIRECTORY ${QD_BUNDLED_CLI_DEV_DIR})
  # The destination lies outside the package folder, or the tarball would pack itself.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env npm_config_update_notifier=false npm_config_offline=true
            npm_config_fund=false npm_config_audit=false npm_config_cache=${CMAKE_BINARY_DIR}/npm-pack-cache
            ${QD_NPM_PROGRAM} pack ${qd_cli_package_src} --pack-destination ${QD_BUNDLED_CLI_DEV_DIR} --silent
    RESULT_VARIABLE qd_cli_pack_rc OUTPUT_QUIET ERROR_VARIABLE qd_cli_pack_err)
  if(NOT qd_cli_pack_rc EQUAL 0)
    message(WARNING "npm pack of the agent package failed: ${qd_cli_pack_err}")
  endif()
else()
  message(WARNING "npm not found: the agent package is not packed")
endif()
if(QD_BUNDLED_CLI_SHA256 STREQUAL "" AND EXISTS ${qd_cli_package})
  # A normal variable of the cache variable's name: the header takes the packed file's digest.
  file(SHA256 ${qd_cli_package} QD_BUNDLED_CLI_SHA256)
endif()
