# The zoomable review's folder: Deep Zoom structure and every tile's pixels.
add_pytest(zoom_pytest zoom_test.py)
# The zoomable review's page in Debian's chromium, driven by puppeteer-core from npm ci.
add_test(NAME zoom_page COMMAND node --test ${CMAKE_CURRENT_SOURCE_DIR}/page/zoom_page.test.mjs)
set_tests_properties(zoom_page PROPERTIES ENVIRONMENT "ARRAYCONV=$<TARGET_FILE:arrayconv>" TIMEOUT 300)
# The same page in Debian's firefox-esr, through WebDriver BiDi.
add_test(NAME zoom_page_firefox COMMAND node --test ${CMAKE_CURRENT_SOURCE_DIR}/page/zoom_page.test.mjs)
set_tests_properties(zoom_page_firefox PROPERTIES ENVIRONMENT "ARRAYCONV=$<TARGET_FILE:arrayconv>;BROWSER=firefox" TIMEOUT 300)
# Verdicts, their exports and the gallery, in both browsers.
add_test(NAME verdicts_page COMMAND node --test ${CMAKE_CURRENT_SOURCE_DIR}/page/verdicts_page.test.mjs)
set_tests_properties(verdicts_page PROPERTIES ENVIRONMENT "ARRAYCONV=$<TARGET_FILE:arrayconv>" TIMEOUT 300)
add_test(NAME verdicts_page_firefox COMMAND node --test ${CMAKE_CURRENT_SOURCE_DIR}/page/verdicts_page.test.mjs)
set_tests_properties(verdicts_page_firefox PROPERTIES ENVIRONMENT "ARRAYCONV=$<TARGET_FILE:arrayconv>;BROWSER=firefox" TIMEOUT 300)
# The legend, the density overview and the class filter, in both browsers.
add_test(NAME overview_page COMMAND node --test ${CMAKE_CURRENT_SOURCE_DIR}/page/overview_page.test.mjs)
set_tests_properties(overview_page PROPERTIES ENVIRONMENT "ARRAYCONV=$<TARGET_FILE:arrayconv>" TIMEOUT 300)
add_test(NAME overview_page_firefox COMMAND node --test ${CMAKE_CURRENT_SOURCE_DIR}/page/overview_page.test.mjs)
set_tests_properties(overview_page_firefox PROPERTIES ENVIRONMENT "ARRAYCONV=$<TARGET_FILE:arrayconv>;BROWSER=firefox" TIMEOUT 300)
# Pyramidal TIFFs read back through tifffile and OpenSlide.
add_pytest(pyramid_pytest pyramid_test.py)
# The benchmark against libvips on a small picture, so that it keeps working.
add_test(NAME bench_zoom_quick COMMAND bash ${PROJECT_SOURCE_DIR}/bench/zoom.sh ${PROJECT_BINARY_DIR} --quick)
# The page's timings in both browsers on small reviews, so that the script keeps working.
add_test(NAME bench_zoom_page_quick COMMAND bash ${PROJECT_SOURCE_DIR}/bench/zoom_page.sh ${PROJECT_BINARY_DIR} --quick)
set_tests_properties(bench_zoom_page_quick PROPERTIES TIMEOUT 300)
# The gallery's and the verdicts' benchmark in chromium on a small review, so that it keeps working.
add_test(NAME bench_gallery_quick COMMAND bash ${PROJECT_SOURCE_DIR}/bench/gallery.sh ${PROJECT_BINARY_DIR} --quick)
set_tests_properties(bench_gallery_quick PROPERTIES TIMEOUT 300)
