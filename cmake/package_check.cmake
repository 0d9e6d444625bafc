# Run by CPack before it packs: a package whose .zoom reviews could not be written is refused.
set(viewer "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/centremark/review-page/openseadragon/openseadragon.min.js")
if(NOT EXISTS "${viewer}")
  message(FATAL_ERROR "no OpenSeadragon in the package's review page: run 'npm ci' in the source folder first (make deb does)")
endif()
