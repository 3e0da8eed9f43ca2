# The Debian package: `cpack -G DEB` in the build tree makes
# sorvel_<version>_<arch>.deb with both programs, the desktop entry, the
# icons, the systemd system unit of sorvel-server (enabled and started by the
# postinst, stopped by the prerm, as debhelper's scripts do it) and the
# documentation files Debian asks for. The libraries it
# needs are worked out by dpkg-shlibdeps; what the programs run but do not
# link (the speech model, the opener, the ALSA plugins) is listed by hand.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sorvel)
set(CPACK_PACKAGE_VENDOR "Sorvel")
set(CPACK_PACKAGE_CONTACT "Sorvel developers <support@sorvel.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "push-to-talk dictation: hold Alt, speak, release")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${SORVEL_SITE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pocketsphinx-en-us, xdg-utils, libasound2-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "at-spi2-core, fonts-noto-color-emoji")
# The summary is the Description's first line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Sorvel types what you say into the application that has the keyboard
focus: hold Alt (or press Alt+Space), speak, and release. The words arrive
as key events, never through the clipboard; a small overlay shows the
dictation.
.
The package includes sorvel-server, the companion service that recognises
speech (PocketSphinx, US English), polishes the text and keeps the accounts
on this computer. It runs as one system service for the machine
(sorvel-server.service), listening on loopback only.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian's documentation files: the copyright and a compressed changelog
# (gzip -9n: no name or time stamp inside).
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/sorvel)
string(TIMESTAMP SORVEL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${GZIP} -9nkf ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(sorvel_debian_docs ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${doc_dir})
include(CPack)
