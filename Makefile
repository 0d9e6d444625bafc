# Thin wrapper around CMake; everything is built in build/.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DEMO := $(BUILD)/demo

.PHONY: all deps build test demo examples install bench clean

all: build

# Installs missing Debian packages (cmake, g++, GoogleTest, libpng); a no-op when all are there.
deps:
	@bash .ci/deps

$(BUILD)/CMakeCache.txt:
	@bash .ci/deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The way a new user goes: a PNG and a text file of centres, to array files, through
# centremark, back to pictures. One example centre lies outside the image, so centremark
# reports it and exits with status 1; any other status fails the demo.
demo: build
	@rm -rf $(DEMO) && mkdir -p $(DEMO)
	./$(BUILD)/arrayconv image-to-array examples/blobs.png $(DEMO)/blobs.arr
	./$(BUILD)/arrayconv centres-to-array examples/blobs-centres.txt $(DEMO)/blobs-centres.arr
	@echo './$(BUILD)/centremark x 2 1 $(DEMO)/ 12 blobs.arr blobs-centres.arr marked.arr </dev/null'
	@status=0; ./$(BUILD)/centremark x 2 1 $(DEMO)/ 12 blobs.arr blobs-centres.arr marked.arr </dev/null || status=$$?; \
	  echo; echo "(centremark exit status $$status; 1 is expected: the last example centre lies outside the image)"; \
	  [ $$status -le 1 ]
	./$(BUILD)/arrayconv array-to-image $(DEMO)/marked.arr $(DEMO)/marked.png
	./$(BUILD)/arrayconv array-to-image --highlight $(DEMO)/marked.arr $(DEMO)/marked-highlight.png
	@echo "The marked picture:          $(DEMO)/marked.png"
	@echo "With the markers in red:     $(DEMO)/marked-highlight.png"

# Remakes the bundled example from its generator, through arrayconv into the ordinary formats a
# user has: examples/blobs.png and examples/blobs-centres.txt.
examples: build
	@mkdir -p $(BUILD)/examples
	./$(BUILD)/make_example $(BUILD)/examples/
	./$(BUILD)/arrayconv array-to-image $(BUILD)/examples/blobs.arr examples/blobs.png
	{ echo '# x y angle: column, row, degrees toward smaller row numbers'; \
	  ./$(BUILD)/arrayconv array-to-centres $(BUILD)/examples/blobs-centres.arr; } > examples/blobs-centres.txt

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Timings against cp and other tools on full-size workloads: minutes, and about 3 GiB under /tmp.
bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
