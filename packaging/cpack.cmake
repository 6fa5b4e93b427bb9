# Two Debian packages, one per install component. packaging/build-debs.sh
# configures a tree for them (prefix /usr) and runs cpack.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlix)
set(CPACK_PACKAGE_VENDOR "Vorlix")
set(CPACK_PACKAGE_CONTACT "Vorlix maintainers <maintainers@vorlix.invalid>" CACHE STRING
  "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
# Install rules with absolute destinations (/etc/vorlix) land in the package
# rather than on the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent dashboard)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME vorlix-agent)
set(CPACK_COMPONENT_AGENT_DESCRIPTION
  "host-monitoring agent that reports to a dashboard
 vorlix-agent measures the host (CPU, memory, disks, network, connections,
 GPUs) and reports to a dashboard over a WebSocket. Unless switched off, the
 dashboard can also run commands, open terminals and manage files on the
 host. The package holds the program with its systemd unit, and the library
 libvorlix-agent.so with its header and pkg-config file for programs that
 embed the agent.")
# Programs linked against the library need this package at this version or later.
# (Only the agent package holds a library, so this applies to it alone.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DASHBOARD_PACKAGE_NAME vorlix-dashboard)
set(CPACK_COMPONENT_DASHBOARD_DESCRIPTION
  "reference dashboard for the vorlix agent
 vorlix-dashboard receives the agents' reports, keeps their history and
 offers a web interface for the hosts, remote commands, terminals and
 files. The package runs it as a systemd service under its own system user.")
set(CPACK_DEBIAN_DASHBOARD_PACKAGE_DEPENDS "adduser")

# Maintainer scripts (packaging/debian/<package>/); paths in them follow the
# configured layout.
foreach(package vorlix-agent vorlix-dashboard)
  string(REPLACE "vorlix-" "" component ${package})
  string(TOUPPER ${component} component)
  set(extra)
  foreach(script postinst prerm postrm conffiles triggers)
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/debian/${package}/${script})
    set(target ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/${script})
    if(EXISTS ${source}.in)
      configure_file(${source}.in ${target} @ONLY)
    elseif(EXISTS ${source})
      configure_file(${source} ${target} COPYONLY)
    else()
      continue()
    endif()
    if(NOT script MATCHES "^(conffiles|triggers)$")
      file(CHMOD ${target} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
    list(APPEND extra ${target})
  endforeach()
  set(CPACK_DEBIAN_${component}_PACKAGE_CONTROL_EXTRA "${extra}")
endforeach()

include(CPack)
