# The three Debian packages, made by CPack from what the areas install (scripts/package runs it on
# the build folder, so the packages carry the binaries the build made): quillmered, quillmere-host
# and quillmere-relay, their dependencies computed from the binaries (dpkg-shlibdeps), their
# version the build's (cmake/QuillmereVersion.cmake, which also writes their changelogs and the
# host's metainfo, and keeps them up to date at every build).

# Each package's copyright notice and changelog, where Debian keeps them.
foreach(package IN LISTS qm_packages)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/${package}/changelog.gz
          DESTINATION share/doc/${package} COMPONENT ${package})
endforeach()

# What each package's README.Debian says to a person setting it up; the host's news of a change
# a person who upgrades must act on (compressed, as Debian keeps it).
foreach(package IN LISTS qm_packages)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/${package}/README.Debian DESTINATION share/doc/${package}
          COMPONENT ${package})
endforeach()
set(QM_MAINTAINER ${QM_PACKAGE_MAINTAINER})
set(dir ${CMAKE_BINARY_DIR}/packaging/quillmere-host)
configure_file(${CMAKE_SOURCE_DIR}/packaging/quillmere-host/NEWS.Debian.in ${dir}/NEWS.Debian @ONLY)
execute_process(COMMAND gzip -9nc INPUT_FILE ${dir}/NEWS.Debian OUTPUT_FILE ${dir}/NEWS.Debian.gz)
install(FILES ${dir}/NEWS.Debian.gz DESTINATION share/doc/quillmere-host COMPONENT quillmere-host)
# The host's AppStream metainfo, which software centres show (appstreamcli validate accepts it).
install(FILES ${dir}/app.quillmere.host.metainfo.xml DESTINATION share/metainfo COMPONENT quillmere-host)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/quillmere-host/NEWS.Debian.in)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VENDOR Quillmere)
set(CPACK_PACKAGE_VERSION ${QM_VERSION})
# Read by cpack when it runs: the version of the build as it is then, not as it was configured.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/version/cpack_version.cmake)
set(CPACK_PACKAGE_CONTACT ${QM_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QM_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${qm_packages})
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_STRIP_FILES ON)
# Installed with DESTDIR under /usr, so install-time code sees the real prefix (the units'
# ExecStart=) and absolute destinations (/etc/quillmere-relay) land in the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The packages carry what the build made: installing builds nothing (scripts/package builds the
# programs first), so packaging never waits for the test programs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_DEBIAN_QUILLMERED_PACKAGE_NAME quillmered)
# /sbin/ip sets the tunnel interface up; /sbin/shutdown (systemd-sysv) restarts the computer.
set(CPACK_DEBIAN_QUILLMERED_PACKAGE_DEPENDS "systemd, init-system-helpers (>= 1.54~), passwd, iproute2")
set(CPACK_DEBIAN_QUILLMERED_PACKAGE_RECOMMENDS "systemd-sysv")
set(CPACK_COMPONENT_QUILLMERED_DESCRIPTION "Quillmere's private network service
quillmered runs the private network that links a person's computers and
phones: WireGuard tunnels between their devices, NAT traversal, relay
fallback, signed grants and a TUN interface. Quillmere Host drives it
through files in /var/lib/quillmere and a control socket; members of the
group quillmere may do the same.")
set(CPACK_DEBIAN_QUILLMERED_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/quillmered/postinst ${CMAKE_SOURCE_DIR}/packaging/quillmered/prerm
    ${CMAKE_SOURCE_DIR}/packaging/quillmered/postrm)

set(CPACK_DEBIAN_QUILLMERE-HOST_PACKAGE_NAME quillmere-host)
set(CPACK_DEBIAN_QUILLMERE-HOST_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_QUILLMERE-HOST_PACKAGE_DEPENDS "qt6-qpa-plugins, xdg-utils")
set(CPACK_DEBIAN_QUILLMERE-HOST_PACKAGE_RECOMMENDS "quillmered, polkitd, hicolor-icon-theme")
set(CPACK_DEBIAN_QUILLMERE-HOST_PACKAGE_SUGGESTS "python3-nautilus")
set(CPACK_COMPONENT_QUILLMERE-HOST_DESCRIPTION "Use this computer from your phones and other computers
Quillmere Host serves a person's phones and computers over an
authenticated session: the screen, input, files, a console, SSH, lock
and restart, and a launcher. Its icon sits in the tray. The package also
carries the file managers' Send action, the owner check's polkit action
and the update's privileged install step.")

set(CPACK_DEBIAN_QUILLMERE-RELAY_PACKAGE_NAME quillmere-relay)
set(CPACK_DEBIAN_QUILLMERE-RELAY_PACKAGE_DEPENDS "systemd (>= 247), init-system-helpers (>= 1.54~)")
set(CPACK_COMPONENT_QUILLMERE-RELAY_DESCRIPTION "Relay where Quillmere devices meet
quillmere-relay joins two WebSocket links that name the same room, for
devices that cannot reach each other directly, and serves the knock
routes of phone invites. The service is installed but not enabled: it
needs a certificate first (see /etc/quillmere-relay/relay.conf).")
set(CPACK_DEBIAN_QUILLMERE-RELAY_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/quillmere-relay/postinst ${CMAKE_SOURCE_DIR}/packaging/quillmere-relay/prerm
    ${CMAKE_SOURCE_DIR}/packaging/quillmere-relay/postrm ${CMAKE_SOURCE_DIR}/packaging/quillmere-relay/conffiles)

include(CPack)
