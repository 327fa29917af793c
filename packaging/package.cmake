# Installation layout and the Debian package.
#
# `cmake --install` (and the package) puts the program and the user tool in
# <prefix>/bin, and the trees the program reads beside it at their fixed
# places: the recommended filter files under /opt/tessarine-update, the
# documentation served by the web server under /srv/tessarine-update, the
# systemd unit, man pages and bash completion where Debian keeps them.
# `cpack -G DEB` in the build folder makes the .deb (prefix /usr).

set(TU_PKG_DIR "${PROJECT_SOURCE_DIR}/packaging")

install(DIRECTORY "${TU_PKG_DIR}/tessarine-recommended/"
        DESTINATION /opt/tessarine-update/tessarine-recommended
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The documentation tree: the project's docs/ folder (the API description
# among it), when present.
if(EXISTS "${PROJECT_SOURCE_DIR}/docs")
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/" DESTINATION /srv/tessarine-update/docs/html)
endif()

install(FILES "${TU_PKG_DIR}/systemd/tessarine-update.service" DESTINATION /lib/systemd/system)
install(FILES "${TU_PKG_DIR}/completion/tessarine-update"
        DESTINATION share/bash-completion/completions)

# Man pages: the version filled in, compressed as Debian keeps them.
find_program(TU_GZIP gzip REQUIRED)
set(tu_man_pages tessarine-update.8 tessarine-user.8)
set(tu_man_outputs)
foreach(page IN LISTS tu_man_pages)
  set(VERSION "${PROJECT_VERSION}")
  configure_file("${TU_PKG_DIR}/man/${page}" "${PROJECT_BINARY_DIR}/man/${page}" @ONLY)
  add_custom_command(
    OUTPUT "${PROJECT_BINARY_DIR}/man/${page}.gz"
    COMMAND "${TU_GZIP}" -9nkf "${PROJECT_BINARY_DIR}/man/${page}"
    DEPENDS "${PROJECT_BINARY_DIR}/man/${page}"
    COMMENT "Compressing man page ${page}")
  list(APPEND tu_man_outputs "${PROJECT_BINARY_DIR}/man/${page}.gz")
endforeach()
add_custom_target(man_pages ALL DEPENDS ${tu_man_outputs})
install(FILES ${tu_man_outputs} DESTINATION share/man/man8)

install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${TU_PKG_DIR}/copyright"
        DESTINATION share/doc/tessarine-update)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessarine-update)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "tessarine-update maintainers <maintainers@tessarine-update.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "keeps the Zeek and Suricata content of network sensors current")
set(CPACK_PACKAGE_DESCRIPTION
    "Per policy it downloads rule sets, intel feeds and YARA rules, pulls indicators and asset data from threat-intelligence and endpoint services, builds one tested suricata.rules, one Zeek intel.dat, Zeek input files and a YARA file, publishes what changed and pushes it to the policy's sensors.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "suricata, yara, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zkg")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${TU_PKG_DIR}/debian/postinst;${TU_PKG_DIR}/debian/prerm;${TU_PKG_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
