# Install rules. The Debian package (debian/, built by packaging/test-package.sh) installs through
# them with the prefix /usr and the unit in /lib/systemd/system.
include(GNUInstallDirs)
set(VELMORA_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where the systemd unit goes (relative: under the prefix)")
# Named after the package, not the CMake project.
set(VELMORA_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/velmora-smtp)

install(TARGETS velmora-smtp RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The tool's own name is too general for a shared bin folder.
install(PROGRAMS $<TARGET_FILE:make_user_directory> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME velmora-make-user-directory)
install(FILES packaging/velmora-smtp.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/velmora-make-user-directory.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/velmora-smtp-settings.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

configure_file(packaging/velmora-smtp.service.in ${CMAKE_BINARY_DIR}/velmora-smtp.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/velmora-smtp.service DESTINATION ${VELMORA_SYSTEMD_UNIT_DIR})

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

# The operator's pages; the README is the source tree's.
install(FILES docs/operations.md docs/user-directory.md docs/fleet.md DESTINATION ${VELMORA_DOCDIR})
install(DIRECTORY packaging/fail2ban/ DESTINATION ${VELMORA_DOCDIR}/examples/fail2ban)
