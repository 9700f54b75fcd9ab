# The Debian package, made by CMake's packager in a build directory configured
# for the system prefix:
#
#   cmake -S . -B build-package -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-package && cd build-package && cpack -G DEB
#
# gives ferrule_<version>_<arch>.deb.  The package holds what the install
# rules put under the prefix, in the places the programs were built to look
# (the message catalogues above all), so the packaging prefix is the
# configured one; packaging/debian/finish-tree.cmake refuses any other than
# /usr and adds what a Debian package carries besides (compressed manual
# pages, copyright and changelog).
set(FERRULE_PACKAGE_MAINTAINER "ferrule developers <ferrule@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME ferrule)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${FERRULE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "storage, boot and network basics for administrators")
# The long description below the summary line: CPack indents each line by
# one space, and the table's own extra space keeps it as written.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Seven small programs for setting up and repairing a Linux machine, each
doing one job, driven by its command line:
 regauge      grows or shrinks an unmounted ext2 filesystem in place
 sectorsweep  scans a device for unreadable or unstable blocks
 mdup         starts, stops and repairs Linux MD RAID arrays
 slotkeeper   the ONC RPC port mapper daemon
 orphanage    creates a pre-sized lost+found directory
 anchorswap   switches the root filesystem
 diskstamp    writes a floppy image onto a removable drive
mdup is also run as mddown, mdplug, mdunplug, mdinject and mdfail.  The
port mapper's service is installed but not enabled.  The Windows console
build of diskstamp is included under /usr/share/ferrule/windows.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
# Library dependencies come from the linked libraries (dpkg-shlibdeps); the
# maintainer scripts need adduser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/debian/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/debian/finish-tree.cmake")
set(CPACK_FERRULE_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
include(CPack)
