# Run by CPack on the staged tree just before the Debian package is made: adds
# what a Debian package carries beyond the install rules.  The staged tree is
# CPACK_TEMPORARY_DIRECTORY, holding usr/... as it will be installed.
set(tree "${CPACK_TEMPORARY_DIRECTORY}")
set(debian "${CPACK_FERRULE_SOURCE_DIR}/packaging/debian")

# The programs look for their catalogues and the service unit names the
# daemon under the configured prefix; a package for another prefix would
# install them where nothing looks.
if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian package installs under /usr, but this build "
          "is configured for ${CPACK_PACKAGING_INSTALL_PREFIX}: configure a build "
          "directory with -DCMAKE_INSTALL_PREFIX=/usr and run cpack there")
endif()

# The changelog's newest entry names the version being packaged.
file(STRINGS "${debian}/changelog" first_line LIMIT_COUNT 1)
if(NOT first_line MATCHES "^ferrule \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog has no entry for version "
          "${CPACK_PACKAGE_VERSION} at its top: add one")
endif()

find_program(GZIP gzip REQUIRED)
function(compress file)
  execute_process(COMMAND "${GZIP}" -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

# Manual pages are compressed; a link to a page becomes a link to the
# compressed page.
file(GLOB pages LIST_DIRECTORIES false "${tree}/usr/share/man/man*/*")
foreach(page IN LISTS pages)
  if(IS_SYMLINK "${page}")
    file(READ_SYMLINK "${page}" target)
    file(REMOVE "${page}")
    file(CREATE_LINK "${target}.gz" "${page}.gz" SYMBOLIC)
  else()
    compress("${page}")
  endif()
endforeach()

set(doc "${tree}/usr/share/doc/ferrule")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${debian}/copyright" "${doc}/copyright")
file(COPY_FILE "${debian}/changelog" "${doc}/changelog")
compress("${doc}/changelog")
file(CHMOD "${doc}/copyright" "${doc}/changelog.gz"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
