# Copies the zoomable review's page and OpenSeadragon (from npm ci's node_modules) to DEST, run at
# every build so that arrayconv in the build tree finds them beside itself. Without node_modules
# only the page is copied, and a .zoom output says how to set it up.
file(COPY ${SOURCE}/src/pyramid/page/ DESTINATION ${DEST})
set(osd ${SOURCE}/node_modules/openseadragon)
if(EXISTS ${osd}/build/openseadragon/openseadragon.min.js)
  file(COPY ${osd}/build/openseadragon/openseadragon.min.js ${osd}/build/openseadragon/images
       DESTINATION ${DEST}/openseadragon)
  file(COPY ${osd}/LICENSE.txt DESTINATION ${DEST}/openseadragon)
endif()
