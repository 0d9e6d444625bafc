# make deb: a Debian package of what `make install` installs, under /usr, through CPack's DEB
# generator. Its Depends are the packages of the libraries the tools link, found by dpkg-shlibdeps,
# and of those opened at run time, which no scan sees: FFmpeg's (movie.cpp, by the major versions of
# the headers built against, after which Debian names their packages) and OpenSlide's with glib
# (slide.cpp: libopenslide.so.0, libglib-2.0.so.0).
set(run_time_packages libopenslide0 libglib2.0-0)
foreach(lib libavformat libavcodec libswscale libavutil)
  string(REGEX MATCH "^[0-9]+" major "${FFMPEG_${lib}_VERSION}")
  list(APPEND run_time_packages "${lib}${major}")
endforeach()
list(JOIN run_time_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

# The package's copyright file: ours, and OpenSeadragon's beside its files.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
string(REGEX REPLACE "\n+$" "" licence "${licence}")
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: centremark\n\n"
  "Files: *\nCopyright: the centremark developers\nLicense: MIT\n ${licence}\n\n"
  "Files: usr/share/centremark/review-page/openseadragon/*\n"
  "Copyright: CodePlex Foundation, OpenSeadragon contributors\n"
  "License: BSD-3-Clause\n See /usr/share/centremark/review-page/openseadragon/LICENSE.txt.\n")
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME centremark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "the centremark developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "centres of detections marked on pictures, and review pictures of any size")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "centremark draws a cross and an axis line for every centre of a table into raw 8-bit images.\n"
  "arrayconv mark turns a picture and its detections (ImageJ, scikit-image, OpenCV, TrackMate,\n"
  "QuPath tables, label masks) into a colour review picture, a pyramidal TIFF, a zoomable review\n"
  "folder for the browser, frames or a movie.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME centremark)
# No package without the page's OpenSeadragon: it comes from npm ci, which `make deb` runs.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_check.cmake)
include(CPack)
