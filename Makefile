# Thin wrapper around CMake; everything is built in build/.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DEMO := $(BUILD)/demo
# The programs' path as a command: BUILD may be relative or absolute.
BIN := $(if $(filter /%,$(BUILD)),$(BUILD),./$(BUILD))

# The whole test suite runs a second time under these sanitizers (gcc); any report fails it.
ASAN_BUILD ?= build-asan
SANITIZE = -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer

# libFuzzer needs clang.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-14
FUZZ_TARGETS = fuzz_arrayfile fuzz_run fuzz_table fuzz_image fuzz_trackmate fuzz_detections fuzz_pyramid fuzz_png

# The interpreter the Python module is built and tested for: Debian's, which has numpy.
PYTHON ?= /usr/bin/python3
export PYTHON

.PHONY: all deps tools build build-asan test tsan demo examples install deb bench fuzz clean

all: build

# Installs the Debian packages that `make test` needs where they are missing (DEPS=build: only
# `make demo`'s; DEPS=fuzz: `make fuzz`'s); says what is missing where it cannot. A no-op when all
# are there.
DEPS ?= test
deps:
	@bash .ci/deps $(DEPS)

# `make demo` configures $(BUILD) for the tools alone, so it needs only the build packages and
# compiles only what it runs; `make build` turns on the tests and the Python module (once).
$(BUILD)/CMakeCache.txt:
	@bash .ci/deps build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCENTREMARK_PYTHON=OFF

tools: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target centremark arrayconv review_page

build: $(BUILD)/CMakeCache.txt
	@grep -qx 'BUILD_TESTING:BOOL=ON' $(BUILD)/CMakeCache.txt && grep -qx 'CENTREMARK_PYTHON:BOOL=ON' $(BUILD)/CMakeCache.txt || \
	  { bash .ci/deps test && cmake -S . -B $(BUILD) -DBUILD_TESTING=ON -DCENTREMARK_PYTHON=ON -DPython_EXECUTABLE=$(PYTHON); }
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/CMakeCache.txt:
	@bash .ci/deps test
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)"

build-asan: $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test: build build-asan
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# ThreadSanitizer (gcc) on the tests that run threads: the worker pool, the outputs and their
# signal cleanup, mark's pictures and folders, the conversions that read and write at once. A race
# report ends the process with status 66, which fails its test.
TSAN_BUILD ?= build-tsan
TSAN = -fsanitize=thread -fno-omit-frame-pointer
TSAN_TARGETS = arrayconv centremark pool_tests outputs_tests unit_tests mark_tests review_tests convert_tests convert_pictures_tests
TSAN_TESTS = ^(Pool|PoolRuns|Outputs|Inputs|FileIo|Mark|MarkFolder|ReviewMarks|Convert|Pictures)\.|^mark_parallel_recipe$$

$(TSAN_BUILD)/CMakeCache.txt:
	@bash .ci/deps test
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
	  -DCMAKE_CXX_FLAGS="$(TSAN)" -DCMAKE_EXE_LINKER_FLAGS="$(TSAN)"

tsan: $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	TSAN_OPTIONS="halt_on_error=1 exitcode=66" ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

# The way a new user goes: a PNG and a table of centres, to array files, through centremark,
# back to pictures. One example centre lies outside the image, so centremark reports it and
# exits with status 1; any other status fails the demo. Builds only the two tools, after npm ci
# (OpenSeadragon for the .zoom review) where npm is here.
demo:
	@if command -v npm >/dev/null 2>&1; then \
	  bash .ci/deps page || echo "make demo: npm ci failed, so the .zoom review below cannot be written"; fi
	@$(MAKE) --no-print-directory tools
	@rm -rf $(DEMO) && mkdir -p $(DEMO)
	$(BIN)/arrayconv image-to-array examples/cells.png $(DEMO)/cells.arr
	$(BIN)/arrayconv centres-to-array examples/cells.csv $(DEMO)/cells-centres.arr
	@echo '$(BIN)/centremark x 2 1 $(DEMO)/ 12 cells.arr cells-centres.arr marked.arr </dev/null'
	@status=0; $(BIN)/centremark x 2 1 $(DEMO)/ 12 cells.arr cells-centres.arr marked.arr </dev/null || status=$$?; \
	  echo; echo "(centremark exit status $$status; 1 is expected: the last example centre lies outside the image)"; \
	  [ $$status -le 1 ]
	$(BIN)/arrayconv array-to-image $(DEMO)/marked.arr $(DEMO)/marked.png
	$(BIN)/arrayconv array-to-image --highlight $(DEMO)/marked.arr $(DEMO)/marked-highlight.png
	@echo "The marked picture:          $(DEMO)/marked.png"
	@echo "Every pixel of 127 in red:   $(DEMO)/marked-highlight.png"
	@$(MAKE) --no-print-directory demo-review

# The end of make demo: the same example in one command, arrayconv mark painting centremark's markers
# on the picture in colour. Status 3 says that the last centre lies outside the picture; any other
# status fails the demo.
.PHONY: demo-review
demo-review:
	@echo; echo '$(BIN)/arrayconv mark examples/cells.png examples/cells.csv $(DEMO)/review.png'
	@status=0; $(BIN)/arrayconv mark examples/cells.png examples/cells.csv $(DEMO)/review.png || status=$$?; \
	  echo "(arrayconv mark exit status $$status; 3 is expected: the last example centre lies outside the image)"; \
	  [ $$status -eq 3 ]
	@echo "The review picture:          $(DEMO)/review.png (bars red, axis lines cyan)"
	@echo; echo '$(BIN)/arrayconv mark -q examples/cells.png examples/cells.csv $(DEMO)/review.zoom'
	@status=0; $(BIN)/arrayconv mark -q examples/cells.png examples/cells.csv $(DEMO)/review.zoom || status=$$?; \
	  if [ $$status -eq 3 ]; then echo "The zoomable review:         $(DEMO)/review.zoom/index.html (open it in a browser)"; \
	  elif [ -f $(BUILD)/review-page/openseadragon/openseadragon.min.js ]; then exit 1; \
	  else echo "(no .zoom review without OpenSeadragon, which make demo fetches where npm is installed)"; fi

# Remakes the bundled example from its generator, through arrayconv into the ordinary formats a
# user has: examples/cells.png and examples/cells.csv, byte for byte the committed files.
examples: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target make_example arrayconv
	@mkdir -p $(BUILD)/examples
	$(BIN)/make_example $(BUILD)/examples/
	$(BIN)/arrayconv array-to-image $(BUILD)/examples/cells.arr examples/cells.png
	$(BIN)/arrayconv array-to-centres $(BUILD)/examples/cells-centres.arr examples/cells.csv

# OpenSeadragon (for .zoom reviews) comes from npm; the rest of the build never needs it.
install:
	@bash .ci/deps page
	@$(MAKE) --no-print-directory tools
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of what make install installs, under /usr (cmake/package.cmake):
# $(BUILD)/centremark_VERSION_ARCH.deb, for `apt-get install ./centremark_*.deb`.
deb:
	@bash .ci/deps deb
	@$(MAKE) --no-print-directory tools
	cd $(BUILD) && cpack -G DEB

# Timings against cp and other tools on full-size workloads: minutes, and about 16 GiB under /tmp
# (bench/mark.sh, for arrayconv mark, about 16 GiB more; bench/stacks.sh about 15 GiB, or its
# workloads kept in STACKS_DIR=DIR; bench/slides.sh about 2 GiB while its 40000 x 30000 slide is made;
# bench/zoom_page.sh about 3 GiB for its 40000 x 40000 slide's review).
bench: build
	bash bench/run.sh $(BUILD)
	bash bench/imageio.sh $(BUILD)
	bash bench/png.sh $(BUILD)
	bash bench/mark.sh $(BUILD)
	bash bench/review_png.sh $(BUILD)
	bash bench/zoom.sh $(BUILD)
	bash bench/zoom_page.sh $(BUILD)
	bash bench/gallery.sh $(BUILD)
	bash bench/stacks.sh $(BUILD)
	bash bench/detections.sh $(BUILD)
	bash bench/truth.sh $(BUILD)
	bash bench/slides.sh $(BUILD)

$(FUZZ_BUILD)/CMakeCache.txt:
	@bash .ci/deps fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DCENTREMARK_FUZZ=ON -DBUILD_TESTING=OFF

# Each target runs FUZZ_SECONDS of processor time (fuzz/run_target.sh) from the committed corpus;
# new inputs gather in $(FUZZ_BUILD)/corpus, findings in $(FUZZ_BUILD)/findings (copy each into
# fuzz/corpus/<target>/ once fixed). An allocation beyond 64 MiB, 512 MiB resident or 10 s for one
# input counts as a finding.
fuzz: $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; for t in $(FUZZ_TARGETS); do bash fuzz/run_target.sh $(FUZZ_BUILD) $$t $(FUZZ_SECONDS); done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
