# What a host finds once Kestrova is installed (`cmake --install BUILD
# --prefix PREFIX`), under the GNU folders:
#
#   <libdir>/libkestrova-platform.so.*    the platform library a host links
#   <libdir>/libKestrova.so.*             the control's module, found through
#                                         the registry (or linked, if a host
#                                         wants to)
#   <libdir>/WMSysPr9.prx                 the profile catalogue, beside the
#                                         platform library, where it looks
#   <bindir>/kestrova                     the tool; `kestrova register` run
#                                         from there registers the module
#                                         beside the platform it runs with
#   <includedir>/kestrova/*.h             the public headers, standing alone
#   <libdir>/cmake/Kestrova/              KestrovaConfig.cmake and its version
#   <libdir>/pkgconfig/kestrova.pc
#   lib/python3/dist-packages/kestrova    the Python package
#   <mandir>/man1/kestrova.1, <datadir>/bash-completion/completions/kestrova
#
# Every installed file finds the others by its own place (RUNPATHs of
# $ORIGIN, the config and pkg-config files relative to themselves), so a
# prefix chosen only at install time, or a staged DESTDIR, works as well.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Both libraries carry the project's version, and its major number in their
# SONAME: a host linked today refuses a platform of another major version
# instead of meeting a changed ABI. The build tree keeps libX.so as a link to
# the versioned file, so every path it used stays good.
set_target_properties(kestrova-platform Kestrova PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})

# The folders relative to one another, for the RUNPATHs and the package
# files.
file(RELATIVE_PATH KESTROVA_BIN_TO_LIB
  /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH KESTROVA_PKGCONFIG_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)

# The module finds the platform beside itself, and the tool the libraries
# in the library folder next to its own, wherever the prefix is.
set_target_properties(Kestrova PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(kestrova PROPERTIES INSTALL_RPATH "$ORIGIN/${KESTROVA_BIN_TO_LIB}")

install(TARGETS kestrova-platform Kestrova
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(TARGETS kestrova RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/src/platform/media/WMSysPr9.prx
  DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kestrova
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")

# The Python package goes where Debian's python3 looks for packages of the
# prefix (/usr/lib/python3/dist-packages for /usr); the folder as it is,
# without byte code.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/kestrova
  DESTINATION lib/python3/dist-packages COMPONENT runtime
  PATTERN "__pycache__" EXCLUDE
  PATTERN "*.pyc" EXCLUDE)

# The man page carries the project's version, as `kestrova --version` does.
configure_file(${PROJECT_SOURCE_DIR}/docs/man/kestrova.1 ${PROJECT_BINARY_DIR}/package/kestrova.1
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/kestrova.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/tools/kestrova/kestrova.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME kestrova COMPONENT runtime)

# The camera server as a system service, and its commented configuration,
# which the unit reads. The unit names the tool and the configuration where
# the install puts them, for the prefix given at install time: /usr/bin and
# /etc for the prefix /usr, PREFIX/bin and PREFIX/etc for any other.
install(CODE "
  set(unit_source \"${PROJECT_SOURCE_DIR}/packaging/kestrova.service\")
  set(config_source \"${PROJECT_SOURCE_DIR}/packaging/kestrova.toml\")
  set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(sysconfdir \"${CMAKE_INSTALL_SYSCONFDIR}\")
  if(NOT IS_ABSOLUTE \"\${bindir}\")
    set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
  endif()
  if(NOT IS_ABSOLUTE \"\${sysconfdir}\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(sysconfdir \"/\${sysconfdir}\")
    else()
      set(sysconfdir \"\${CMAKE_INSTALL_PREFIX}/\${sysconfdir}\")
    endif()
  endif()
  file(READ \"\${unit_source}\" unit)
  string(REPLACE \"/usr/bin/kestrova\" \"\${bindir}/kestrova\" unit \"\${unit}\")
  string(REPLACE \"/etc/kestrova/\" \"\${sysconfdir}/kestrova/\" unit \"\${unit}\")
  set(unit_folder \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  file(MAKE_DIRECTORY \"\${unit_folder}\")
  file(WRITE \"\${unit_folder}/kestrova.service\" \"\${unit}\")
  message(STATUS \"Installing: \${unit_folder}/kestrova.service\")
  # A configuration already there is the administrator's: it stays.
  set(config_folder \"\$ENV{DESTDIR}\${sysconfdir}/kestrova\")
  if(EXISTS \"\${config_folder}/kestrova.toml\")
    message(STATUS \"Keeping: \${config_folder}/kestrova.toml\")
  else()
    file(MAKE_DIRECTORY \"\${config_folder}\")
    file(COPY \"\${config_source}\" DESTINATION \"\${config_folder}\")
    message(STATUS \"Installing: \${config_folder}/kestrova.toml\")
  endif()
" COMPONENT runtime)

# The CMake package: imported targets Kestrova::platform and
# Kestrova::control, and the paths of the module and the tool.
set(KESTROVA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrova)
set(KESTROVA_PLATFORM_FILE
  ${CMAKE_SHARED_LIBRARY_PREFIX}kestrova-platform${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
set(KESTROVA_PLATFORM_SONAME
  ${CMAKE_SHARED_LIBRARY_PREFIX}kestrova-platform${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
set(KESTROVA_MODULE_FILE
  ${CMAKE_SHARED_LIBRARY_PREFIX}Kestrova${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
set(KESTROVA_MODULE_SONAME
  ${CMAKE_SHARED_LIBRARY_PREFIX}Kestrova${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KestrovaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/KestrovaConfig.cmake
  INSTALL_DESTINATION ${KESTROVA_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_BINDIR)
# Within a major version the ABI holds, so any 0.x.y asks for 0.x or older.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/KestrovaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/KestrovaConfig.cmake
  ${PROJECT_BINARY_DIR}/package/KestrovaConfigVersion.cmake
  DESTINATION ${KESTROVA_CMAKE_DIR} COMPONENT development)

configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrova.pc.in ${PROJECT_BINARY_DIR}/package/kestrova.pc
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/kestrova.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The tests of the installed SDK (tests/sdk), beside the rules they test.
if(BUILD_TESTING)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/sdk ${PROJECT_BINARY_DIR}/tests/sdk)
endif()
