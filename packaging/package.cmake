# The Debian package (cpack -G DEB in the build tree): the executable in the program directory,
# a command on the search path, and maintainer scripts that leave the user one step, the wizard.
install(TARGETS mirvane-agent RUNTIME DESTINATION opt/Mirvane)
# The tray's desktop module, when the build has one, is loaded from beside the executable.
if(TARGET mirvane-tray-gtk)
  install(TARGETS mirvane-tray-gtk LIBRARY DESTINATION opt/Mirvane)
endif()
install(CODE [[
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/usr/bin")
  file(CREATE_LINK /opt/Mirvane/mirvane-agent "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/usr/bin/mirvane-agent" SYMBOLIC)
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirvane-agent)
set(CPACK_PACKAGE_VERSION ${MIRVANE_VERSION})
set(CPACK_PACKAGE_CONTACT "Mirvane <support@${MIRVANE_WEB_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Mirvane Player agent: background music, ads and announcements")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tray opens its log view with xdg-open.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mpv, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/deb/postinst ${CMAKE_CURRENT_LIST_DIR}/deb/prerm ${CMAKE_CURRENT_LIST_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
