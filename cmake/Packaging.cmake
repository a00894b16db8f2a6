# Install rules and the Debian package (CPack DEB). The package's paths follow Debian's layout;
# configure with -DCMAKE_INSTALL_PREFIX=/usr for it (packaging/test-package.sh does).
include(GNUInstallDirs)
# Named after the package, not the CMake project.
set(VELMORA_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/velmora-smtp)

install(TARGETS velmora-smtp RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The tool's own name is too general for a shared bin folder.
install(PROGRAMS $<TARGET_FILE:make_user_directory> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME velmora-make-user-directory)
install(FILES packaging/velmora-smtp.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

configure_file(packaging/velmora-smtp.service.in ${CMAKE_BINARY_DIR}/velmora-smtp.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/velmora-smtp.service DESTINATION lib/systemd/system)

# The example program folder, with its user directory built from users.txt.
set(EXAMPLE_DIR ${CMAKE_BINARY_DIR}/example)
add_custom_command(
  OUTPUT ${EXAMPLE_DIR}/GATEWAY.DAT ${EXAMPLE_DIR}/GATEWAY.IDX ${EXAMPLE_DIR}/GATEWAY.IND
  COMMAND ${CMAKE_COMMAND} -E make_directory ${EXAMPLE_DIR}
  COMMAND make_user_directory ${CMAKE_SOURCE_DIR}/packaging/example/users.txt ${EXAMPLE_DIR}
  DEPENDS make_user_directory ${CMAKE_SOURCE_DIR}/packaging/example/users.txt
  COMMENT "Building the example user directory")
add_custom_target(example_user_directory ALL DEPENDS ${EXAMPLE_DIR}/GATEWAY.DAT)
set(EXAMPLE_SHARE ${CMAKE_INSTALL_DATADIR}/velmora-smtp/example)
install(DIRECTORY packaging/example/ DESTINATION ${EXAMPLE_SHARE})
# The operator help page is the demo folder's; one copy to keep up to date.
install(FILES demo/SMTP.HTM DESTINATION ${EXAMPLE_SHARE})
install(FILES ${EXAMPLE_DIR}/GATEWAY.DAT ${EXAMPLE_DIR}/GATEWAY.IDX ${EXAMPLE_DIR}/GATEWAY.IND
        DESTINATION ${EXAMPLE_SHARE})

install(FILES README.md docs/operations.md docs/user-directory.md
        DESTINATION ${VELMORA_DOCDIR})
install(DIRECTORY packaging/fail2ban/ DESTINATION ${VELMORA_DOCDIR}/examples/fail2ban)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora-smtp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "inbound SMTP server of the Velmora mail gateway")
set(CPACK_PACKAGE_CONTACT "Velmora gateway maintainers <postmaster@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
